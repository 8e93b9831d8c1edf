/*
 * Tests the Docker relay against a PassthroughVsock that maps the engine port to a unix socket in
 * a per-test temporary folder. TestGuest plays the guest's engine and exchange plays a client. The
 * tests cover the path length limit, replacement of a leftover socket file by an owner-only one,
 * clients arriving before the guest listens, answers larger than a copy buffer, many concurrent
 * clients, and an end of stream started from the guest's side.
 */
#include "macapp/Sources/TessalVM/docker_proxy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include "macapp/Sources/TessalVM/passthrough_vsock.h"
#include "macapp/Sources/TessalVM/test_guest.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::vm {
namespace {

namespace tt = tessal::testsupport;
using testing::exchange;
using testing::TestGuest;

// Must match the port mapped to guestPath in vsock_, or every connect is refused.
constexpr uint32_t kPort = 2375;

// An answer longer than one copy buffer, whose order a reader can check.
std::string bigAnswer(const std::string& request) {
  std::string out;
  // Grows until at least 300 × 1024 = 307200 bytes, as "0:req;1:req;…", so a dropped or reordered
  // chunk changes the string.
  for (int i = 0; out.size() < 300 * 1024; ++i) out += std::to_string(i) + ":" + request + ";";
  return out;
}

class DockerProxyTest : public ::testing::Test {
 protected:
  std::string relayPath() const { return (dir_.path() / "relay.sock").string(); }
  std::string guestPath() const { return (dir_.path() / "guest.sock").string(); }

  // A failed start is a non-fatal expectation; the proxy is still returned so the test goes on and
  // the destructor runs.
  std::unique_ptr<DockerVsockProxy> startedProxy(const std::string& path) {
    auto proxy = std::make_unique<DockerVsockProxy>(path, kPort, vsock_, queue_);
    auto started = proxy->start();
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    return proxy;
  }

  // Members are built in this order: dir_ before vsock_, whose map calls guestPath(), and clock_
  // before queue_. Proxies are test locals, so the device and queue outlive them as the relay
  // requires.
  tt::TempDir dir_;
  SystemClock clock_;
  SerialQueue queue_{clock_};
  // Port 2376 is the clock port and goes to the recorder, not to a host socket.
  PassthroughVsock vsock_{{{kPort, guestPath()}}, 2376};
};

TEST_F(DockerProxyTest, PathLengthLimitIs103Bytes) {
  std::string base = dir_.path().string() + "/";
  // The trailing slash is part of base, so ok is exactly 103 bytes and tooLong 104; this assumes
  // the temporary folder's path is shorter than 103 bytes.
  std::string ok = base + std::string(103 - base.size(), 'a');
  std::string tooLong = base + std::string(104 - base.size(), 'b');

  DockerVsockProxy accepted(ok, kPort, vsock_, queue_);
  EXPECT_TRUE(accepted.start());

  DockerVsockProxy refused(tooLong, kPort, vsock_, queue_);
  auto result = refused.start();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("path too long: ")) << result.error().message();
}

TEST_F(DockerProxyTest, LeftoverSocketIsReplacedByAnOwnerOnlySocket) {
  { testing::listenUnix(relayPath()); }  // bound and closed: a stale file
  ASSERT_TRUE(std::filesystem::exists(relayPath()));
  TestGuest guest(guestPath(), [](const std::string& r) { return "re:" + r; });
  auto proxy = startedProxy(relayPath());

  struct stat st{};
  ASSERT_EQ(::stat(relayPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the permission bits are compared, so the file type bits do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(exchange(relayPath(), "ping"), "re:ping");
}

TEST_F(DockerProxyTest, ClientBeforeTheGuestListensIsClosedLaterOneServed) {
  auto proxy = startedProxy(relayPath());
  // Nothing listens at guestPath yet, so the vsock connect fails, the relay closes the client's
  // connection, and exchange reads an empty answer.
  EXPECT_EQ(exchange(relayPath(), "early"), "");

  TestGuest guest(guestPath(), [](const std::string& r) { return "re:" + r; });
  ASSERT_TRUE(guest.listening());
  EXPECT_EQ(exchange(relayPath(), "late"), "re:late");
}

TEST_F(DockerProxyTest, HalfClosedClientGetsALargeAnswerWholeAndInOrder) {
  TestGuest guest(guestPath(), bigAnswer);
  auto proxy = startedProxy(relayPath());
  // The client half-closes after sending. The guest reads to end of stream before answering, so
  // the relay must pass the client's end of stream on while the other direction keeps copying.
  EXPECT_EQ(exchange(relayPath(), "GET /images/get"), bigAnswer("GET /images/get"));
}

TEST_F(DockerProxyTest, ManyClientsAtOnceEachGetTheirOwnConnection) {
  // Each client gets the large answer for its own request, and the guest's accept count shows one
  // vsock connection per client.
  constexpr int kClients = 24;
  TestGuest guest(guestPath(), bigAnswer);
  auto proxy = startedProxy(relayPath());

  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] { return exchange(relayPath(), "c" + std::to_string(i)); }));
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(answers[i].get(), bigAnswer("c" + std::to_string(i))) << "client " << i;
  }
  EXPECT_EQ(guest.accepted(), kClients);
  // The clean-up follows the client's end of stream; wait for it, bounded.
  (void)tt::eventually([&] { return proxy->connectionCount() == 0; });
  EXPECT_EQ(proxy->connectionCount(), 0u);
}

TEST_F(DockerProxyTest, GuestEndingItsSideEndsTheClientsStream) {
  // The guest answers without waiting for the request's end; the client keeps
  // its sending side open and still sees end of stream.
  auto listen = testing::listenUnix(guestPath());
  ASSERT_TRUE(listen);
  auto proxy = startedProxy(relayPath());
  auto client = testing::connectUnix(relayPath());
  ASSERT_TRUE(client);
  testing::setReadLimit(client.get(), std::chrono::seconds(20));
  ASSERT_TRUE(testing::sendAll(client.get(), "hello"));
  // The relay connects to the guest only after accepting the client, so this accept waits for that
  // connect.
  UniqueFd session(::accept4(listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(session);
  ASSERT_TRUE(testing::sendAll(session.get(), "bye"));
  ::shutdown(session.get(), SHUT_WR);
  EXPECT_EQ(testing::readAll(client.get()), "bye");
}

}  // namespace
}  // namespace tessal::vm
