/*
 * Drives IngressForwarder over real loopback sockets: relaying a curl request, carrying a client's
 * half-close through, stop, restart on the same port, failing starts, unreachable targets, a loop
 * that ends by itself, the bound's count and idle limit, and running out of descriptors. Each test
 * starts its own target and reserves the forwarder's port first. openDescriptors and
 * listeningSocketOn look at this process's descriptor table through /proc/self/fd. ForwardersTo
 * starts one forwarder per target port so the shared bound checks can connect by target port.
 */
#include "Stack/ingress_forwarder.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "common/test_http_server.h"
#include "tests/support/eventually.h"
#include "tests/support/full_descriptor_table.h"
#include "tests/support/loopback_tcp.h"
#include "tests/support/program_runner.h"
#include "tests/support/relay_bound_checks.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
namespace ts = tessal::testsupport;
using namespace std::chrono_literals;

constexpr const char* kLoopback = "127.0.0.1";

// The open directory iterator takes a descriptor of its own, but it does so on every count, so two
// equal counts still mean nothing was left open in between.
size_t openDescriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
}

TEST(IngressForwarder, RelaysAnHttpRequestToARealListener) {
  tessal::testing::TestHttpServer web(
      [](const tessal::testing::RecordedRequest& r) { return tessal::testing::httpAnswer(200, "hello " + r.target, "text/plain"); });
  ts::ReservedPort port;
  IngressForwarder forwarder;
  auto started = forwarder.start(kLoopback, port.port(), kLoopback, web.port());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(forwarder.isListening());

  ts::TempDir scratch;
  // --noproxy "*" keeps any proxy set in the environment from taking the request, so curl connects
  // straight to the forwarder's port.
  auto curl = ts::runProgram({"curl", "-sS", "--noproxy", "*", "--max-time", "20",
                              fmt::format("http://127.0.0.1:{}/through/the/forwarder", port.port())},
                             scratch.path());
  EXPECT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(curl.out, "hello /through/the/forwarder");
}

// The target answers only once it has read the request to its end, and says
// whether that end came as end of stream.
TEST(IngressForwarder, ClientHalfCloseReachesTheTargetAndTheReplyStillComesBack) {
  ts::LoopbackServer target([](int fd) {
    bool ended = false;
    // readToEnd sets ended only when the read stopped at end of stream, not when the 10 s ran out,
    // so this target tells a half-close apart from a client that went quiet.
    std::string request = ts::readToEnd(fd, 10s, &ended);
    ts::sendAll(fd, ended ? "answer to " + request : "no end of stream");
  });
  ts::ReservedPort port;
  IngressForwarder forwarder;
  ASSERT_TRUE(forwarder.start(kLoopback, port.port(), kLoopback, target.port()));

  auto client = ts::connectTcp(kLoopback, port.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(ts::sendAll(client.get(), "question"));
  // The forwarder's upstream pump sees end of stream and half-closes the target socket; only then
  // does the target answer.
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
  bool ended = false;
  EXPECT_EQ(ts::readToEnd(client.get(), 20s, &ended), "answer to question");
  // After the reply, the target closes; the downstream pump half-closes the client, both pumps are
  // done and the bridge closes both sockets.
  EXPECT_TRUE(ended) << "the connection stays open after both directions ended";
}

TEST(IngressForwarder, StopRefusesNewConnectionsWhileAnEstablishedRelayGoesOn) {
  ts::LoopbackServer target(ts::echo);
  ts::ReservedPort port;
  IngressForwarder forwarder;
  ASSERT_TRUE(forwarder.start(kLoopback, port.port(), kLoopback, target.port()));
  auto client = ts::connectTcp(kLoopback, port.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(ts::sendAll(client.get(), "one"));
  ASSERT_EQ(ts::readBytes(client.get(), 3, 10s), "one");

  // stop wakes the accept loop, which closes the listener before it releases the semaphore that
  // stop waits on, so the refused connect below does not race the loop.
  forwarder.stop();
  EXPECT_FALSE(forwarder.isListening());
  auto late = ts::connectTcp(kLoopback, port.port());
  EXPECT_FALSE(late);
  // errno is still the one left by the refused connect, since nothing runs between the two checks.
  EXPECT_EQ(errno, ECONNREFUSED);

  ASSERT_TRUE(ts::sendAll(client.get(), "two"));
  EXPECT_EQ(ts::readBytes(client.get(), 3, 10s), "two");
  // The first stop left wakeWrite at -1, so this one returns at once and leaves the relay going.
  forwarder.stop();  // a second stop has nothing to end
  ASSERT_TRUE(ts::sendAll(client.get(), "three"));
  EXPECT_EQ(ts::readBytes(client.get(), 5, 10s), "three");
}

TEST(IngressForwarder, StartingAgainOnTheSameAddressReplacesTheListener) {
  ts::LoopbackServer first([](int fd) { ts::sendAll(fd, "first"); });
  ts::LoopbackServer second([](int fd) { ts::sendAll(fd, "second"); });
  ts::ReservedPort port;
  IngressForwarder forwarder;
  ASSERT_TRUE(forwarder.start(kLoopback, port.port(), kLoopback, first.port()));
  {
    auto client = ts::connectTcp(kLoopback, port.port());
    ASSERT_TRUE(client);
    EXPECT_EQ(ts::readToEnd(client.get()), "first");
  }
  // start calls stop first, which waits for the old loop to close its listener, so this bind to
  // the same port finds it free.
  auto again = forwarder.start(kLoopback, port.port(), kLoopback, second.port());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(forwarder.isListening());
  auto client = ts::connectTcp(kLoopback, port.port());
  ASSERT_TRUE(client);
  EXPECT_EQ(ts::readToEnd(client.get()), "second");
}

// Each failing start follows a running listener: it ends up idle, and what
// the earlier listener held is closed too.
TEST(IngressForwarder, FailedStartsNameTheStepAndLeaveNothingOpen) {
  ts::LoopbackServer busy(ts::echo);
  ts::ReservedPort free;
  struct Row {
    const char* name;
    std::string bindHost;
    uint16_t port;
    std::string want;
  };
  const Row rows[] = {
      {"host name", "localhost", free.port(), "bad bind addr: Invalid argument"},
      {"IPv6 address", "::1", free.port(), "bad bind addr: Invalid argument"},
      {"empty address", "", free.port(), "bad bind addr: Invalid argument"},
      {"port in use", kLoopback, busy.port(), fmt::format("bind 127.0.0.1:{}: Address already in use", busy.port())},
      {"address of no interface", "192.0.2.1", free.port(),
       fmt::format("bind 192.0.2.1:{}: Cannot assign requested address", free.port())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ts::ReservedPort earlier;
    IngressForwarder forwarder;
    // Counted before the earlier listener starts: the failing start's stop must close that
    // listener and its wake pipe as well as everything the failing start opened itself.
    size_t before = openDescriptors();
    ASSERT_TRUE(forwarder.start(kLoopback, earlier.port(), kLoopback, busy.port()));
    auto started = forwarder.start(row.bindHost, row.port, kLoopback, busy.port());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), row.want);
    EXPECT_TRUE(is(started.error(), ErrIngress));
    EXPECT_FALSE(forwarder.isListening());
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_FALSE(ts::connectTcp(kLoopback, earlier.port())) << "the earlier listener still accepts";
  }
}

TEST(IngressForwarder, TargetThatCannotBeReachedClosesEachConnectionAndTheListenerStays) {
  ts::LoopbackServer echoing(ts::echo);
  // A connect to this port is refused, so dialIPv4 returns -1 and the bridge closes the client.
  ts::ReservedPort refusing;  // bound, not listening
  struct Row {
    const char* name;
    std::string targetHost;
    uint16_t targetPort;
  };
  const Row rows[] = {
      {"target refuses", kLoopback, refusing.port()},
      {"target given by name", "localhost", echoing.port()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ts::ReservedPort port;
    IngressForwarder forwarder;
    ASSERT_TRUE(forwarder.start(kLoopback, port.port(), row.targetHost, row.targetPort));
    for (int i = 0; i < 2; ++i) {
      auto client = ts::connectTcp(kLoopback, port.port());
      ASSERT_TRUE(client);
      ts::sendAll(client.get(), "anyone?");
      bool ended = false;
      // The closed client reads nothing and then end of stream; both rounds show the listener
      // survives a failed dial.
      EXPECT_EQ(ts::readToEnd(client.get(), 10s, &ended), "");
      EXPECT_TRUE(ended);
    }
    EXPECT_TRUE(forwarder.isListening());
  }
  EXPECT_EQ(echoing.accepted(), 0);
}

// The listening socket of this process bound to port (not the held one).
int listeningSocketOn(uint16_t port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0 &&
        ts::localPort(fd) == port) {
      return fd;
    }
  }
  return -1;
}

// A loop that ended by itself (its socket failed) leaves the forwarder idle;
// the next start writes the old wake pipe, whose reader is gone, and works.
TEST(IngressForwarder, AfterTheLoopEndedByItselfTheNextStartWorks) {
  ts::LoopbackServer target(ts::echo);
  ts::ReservedPort port;
  IngressForwarder forwarder;
  ASSERT_TRUE(forwarder.start(kLoopback, port.port(), kLoopback, target.port()));
  int listening = listeningSocketOn(port.port());
  ASSERT_GE(listening, 0);
  // Shutting down the listening socket from outside ends the loop without stop: poll reports the
  // socket as failed or hung up, and the loop sets running false because the listener is still its
  // own.
  ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
  EXPECT_TRUE(ts::eventually([&] { return !forwarder.isListening(); }));

  // This start's stop finds the old wakeWrite still set and writes to it, though its read end is
  // closed; the write's result is ignored and the start goes on.
  ASSERT_TRUE(forwarder.start(kLoopback, port.port(), kLoopback, target.port()));
  auto client = ts::connectTcp(kLoopback, port.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(ts::sendAll(client.get(), "still here"));
  EXPECT_EQ(ts::readBytes(client.get(), 10, 10s), "still here");
}

// Forwarders on loopback, one per target, each bounded by `bound`.
class ForwardersTo {
 public:
  ForwardersTo(std::initializer_list<uint16_t> targetPorts, const RelayBound& bound) {
    for (uint16_t target : targetPorts) {
      // operator[] builds the Entry, reserving its port, before the forwarder is started on it.
      auto& entry = byTarget_[target];
      entry.forwarder = std::make_unique<IngressForwarder>(bound);
      auto started = entry.forwarder->start(kLoopback, entry.port.port(), kLoopback, target);
      EXPECT_TRUE(started) << started.error().message();
    }
  }
  UniqueFd connect(uint16_t targetPort) { return ts::connectTcp(kLoopback, byTarget_.at(targetPort).port.port()); }

 private:
  struct Entry {
    ts::ReservedPort port;
    std::unique_ptr<IngressForwarder> forwarder;
  };
  std::map<uint16_t, Entry> byTarget_;
};

TEST(IngressForwarder, ConnectionsOverTheBoundAreClosedAtOnce) {
  ts::LoopbackServer target(ts::echo);
  // A bound of two connections: the shared check expects a third one to be closed at once.
  ForwardersTo forwarders({target.port()}, RelayBound(2));
  ts::expectConnectionsOverTheBoundClosedAtOnce(target, [&](uint16_t port) { return forwarders.connect(port); });
}

TEST(IngressForwarder, ConnectionsIdleForTheLimitAreClosed) {
  ts::IdleTargets targets(ts::scaled(300ms));
  // The default connection count with the 300 ms idle limit, scaled for slow machines, which the
  // shared check waits out.
  ForwardersTo forwarders({targets.echoing.port(), targets.streaming.port(), targets.flooding.port()},
                          RelayBound(RelayBound::kConnections, targets.idle));
  ts::expectIdleConnectionsClosed(targets, [&](uint16_t port) { return forwarders.connect(port); });
}

TEST(IngressForwarder, OutOfDescriptorsTheAcceptLoopPausesAndServesAgain) {
  ts::LoopbackServer target(ts::echo);
  ts::ReservedPort port;
  auto run = ts::runWithFullDescriptorTable(
      [&] {
        // Leaked on purpose so its loop keeps running while the child with the full table is
        // watched.
        auto* forwarder = new IngressForwarder;  // the child's, until it exits
        return forwarder->start(kLoopback, port.port(), kLoopback, target.port()).has_value();
      },
      kLoopback, port.port());
  ASSERT_EQ(run.failure, "");
  // Each accept that fails for lack of descriptors is followed by a 100 ms pause on the wake pipe,
  // so little CPU is used; without it the still-readable listener would keep the loop busy.
  EXPECT_LT(run.cpu, 250ms) << "the accept loop spins";
  EXPECT_TRUE(run.servedAfterwards);
}

}  // namespace
}  // namespace tessal::app
