#include "common/stream_pump.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_tcp.h"

namespace tessal {
namespace {

namespace ts = tessal::testsupport;

enum class Kind { kTcp, kUnix };

// Two connected stream sockets of the kind.
std::pair<UniqueFd, UniqueFd> connectedPair(Kind kind) {
  if (kind == Kind::kUnix) {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
  }
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = ts::ipv4Address("127.0.0.1", 0);
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  UniqueFd near = ts::connectTcp("127.0.0.1", ts::localPort(listener.get()));
  UniqueFd far(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(near && far);
  return {std::move(near), std::move(far)};
}

// Bytes whose order a reader can check, many copy chunks long.
std::string pattern(size_t size) {
  std::string out;
  for (int i = 0; out.size() < size; ++i) out += std::to_string(i) + ";";
  return out;
}

// While held, no descriptor can be made: the lowest free number is the limit.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int lowest = ::dup(0);
    ::close(lowest);
    rlimit none = old_;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit old_{};
};

// Through a pipe, or through the buffer when no pipe can be had: every byte
// arrives in order, and the source's end of stream ends the pump.
TEST(PumpStream, LargeStreamArrivesWholeAndInOrder) {
  struct Row {
    const char* name;
    Kind kind;
    bool pipeless;
  };
  const Row rows[] = {
      {"tcp through a pipe", Kind::kTcp, false},
      {"unix through a pipe", Kind::kUnix, false},
      {"tcp through the buffer", Kind::kTcp, true},
      {"unix through the buffer", Kind::kUnix, true},
  };
  const std::string sent = pattern(8u << 20);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [writer, from] = connectedPair(row.kind);
    auto [to, reader] = connectedPair(row.kind);
    std::thread writing([&, fd = writer.get()] {
      ts::sendAll(fd, sent);
      ::shutdown(fd, SHUT_WR);
    });
    std::string got;
    std::thread reading([&, fd = reader.get()] { got = ts::readToEnd(fd, std::chrono::seconds(60)); });
    {
      std::optional<NoFreeDescriptors> starved;
      if (row.pipeless) {
        starved.emplace();
        int ends[2];
        ASSERT_NE(::pipe2(ends, O_CLOEXEC), 0) << "a pipe could still be made";
      }
      pumpStream(from.get(), to.get());
    }
    ::shutdown(to.get(), SHUT_WR);
    writing.join();
    reading.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes differ";
  }
}

// Pumps a long stream into a socket whose reader has gone, with SIGPIPE's
// default action (the agent does not ignore it); the exit code says whether
// a SIGPIPE is left pending.
[[noreturn]] void pumpIntoAPeerThatHasGone(Kind kind) {
  ::signal(SIGPIPE, SIG_DFL);
  auto [writer, from] = connectedPair(kind);
  auto [to, reader] = connectedPair(kind);
  reader.reset();
  std::thread writing([fd = writer.get()] {
    ts::sendAll(fd, pattern(4u << 20));
    ::shutdown(fd, SHUT_WR);
  });
  pumpStream(from.get(), to.get());
  from.reset();  // stops the writer if it is still sending
  writing.join();
  sigset_t pending;
  ::sigpending(&pending);
  std::_Exit(sigismember(&pending, SIGPIPE) ? 2 : 0);
}

TEST(PumpStreamDeathTest, DestinationThatHasGoneEndsThePumpWithoutSigpipe) {
  for (Kind kind : {Kind::kTcp, Kind::kUnix}) {
    SCOPED_TRACE(kind == Kind::kTcp ? "tcp" : "unix");
    EXPECT_EXIT(pumpIntoAPeerThatHasGone(kind), ::testing::ExitedWithCode(0), "");
  }
}

// Makes enough relay pipes, as an unprivileged user, that pipes enlarged to
// 256 KiB would use up the user's pipe quota; the exit code says whether a
// pipe made afterwards still gets the system's default size.
[[noreturn]] void makeRelaysThenAPipe(long quotaPages) {
  constexpr uid_t kNobody = 65534;
  const long copiers = quotaPages / 64 + 16;
  if (::geteuid() == 0) {
    rlimit files{static_cast<rlim_t>(2 * copiers + 64), static_cast<rlim_t>(2 * copiers + 64)};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) std::_Exit(3);
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) std::_Exit(4);
  }
  int probe[2];
  if (::pipe2(probe, O_CLOEXEC) != 0) std::_Exit(5);
  const int defaultSize = ::fcntl(probe[0], F_GETPIPE_SZ);
  std::vector<std::unique_ptr<StreamCopier>> relays;
  for (long i = 0; i < copiers; ++i) relays.push_back(std::make_unique<StreamCopier>());
  int later[2];
  if (::pipe2(later, O_CLOEXEC) != 0) std::_Exit(6);
  std::_Exit(::fcntl(later[0], F_GETPIPE_SZ) == defaultSize ? 0 : 1);
}

TEST(StreamCopierDeathTest, RelaysLeaveTheUsersPipeQuotaToItsOtherPipes) {
  std::ifstream soft("/proc/sys/fs/pipe-user-pages-soft");
  long quotaPages = 0;
  if (!(soft >> quotaPages) || quotaPages == 0) GTEST_SKIP() << "no soft pipe quota here";
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (::geteuid() != 0 && files.rlim_cur < static_cast<rlim_t>(quotaPages / 32 + 96)) {
    GTEST_SKIP() << "too few descriptors for the relays";
  }
  EXPECT_EXIT(makeRelaysThenAPipe(quotaPages), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessal
