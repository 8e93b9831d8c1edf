#include "macapp/Sources/HelperKit/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "macapp/Sources/HelperKit/unix_socket_client.h"
#include "macapp/Sources/HelperKit/unix_socket_server.h"
#include "tests/support/program_runner.h"

namespace tessal::helperkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits (bounded) until path is a socket with the given mode: the server
// sets the mode after listen(), so then it accepts.
bool waitForSocket(const std::string& path, mode_t mode) {
  for (int i = 0; i < 1000; ++i) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 07777) == mode) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A raw client socket connected to path.
int rawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = makeAddr(path);
  if (fd < 0 || !addr || ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return -1;
  return fd;
}

// A raw listening socket, for playing a misbehaving server.
int rawListen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = makeAddr(path);
  if (fd < 0 || !addr || ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd, 4) != 0) {
    return -1;
  }
  return fd;
}

std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A server on its own thread that echoes "re:" + the request and records
// every request it was handed.
class EchoServer {
 public:
  explicit EchoServer(std::string path, std::chrono::seconds requestTimeout = 5s)
      : server_(std::move(path), requestTimeout) {
    thread_ = std::jthread([this](std::stop_token stop) {
      result_ = server_.run(0600, [this](const std::string& request, const std::optional<PeerInfo>& peer) {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        peers_.push_back(peer);
        return "re:" + request.substr(0, 16);
      }, stop);
      done_ = true;
    });
  }
  ~EchoServer() { stop(); }

  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::optional<PeerInfo>> peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }
  const std::expected<void, SocketError>& result() const { return result_; }
  bool done() const { return done_; }

 private:
  UnixSocketServer server_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::optional<PeerInfo>> peers_;
  std::expected<void, SocketError> result_;
  std::atomic<bool> done_ = false;
  std::jthread thread_;
};

class UnixSocketTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  testsupport::TempDir dir_;
};

TEST_F(UnixSocketTest, RequestAndReplyWithPeerCredentials) {
  std::string p = path("h.sock");
  testsupport::writeText(p, "leftover");  // replaced when the server starts
  EchoServer server(p);
  ASSERT_TRUE(waitForSocket(p, 0600));
  auto reply = UnixSocketClient::send(p, "hello", 5s);
  ASSERT_TRUE(reply) << reply.error().description();
  EXPECT_EQ(*reply, "re:hello");
  ASSERT_EQ(server.peers().size(), 1u);
  ASSERT_TRUE(server.peers()[0]);
  EXPECT_EQ(server.peers()[0]->pid, ::getpid());
  EXPECT_EQ(server.peers()[0]->uid, ::getuid());
}

TEST_F(UnixSocketTest, PathLengthLimitOnBothSides) {
  std::string base = path("");
  std::string ok = base + std::string(103 - base.size(), 'a');
  std::string tooLong = base + std::string(104 - base.size(), 'b');
  ASSERT_EQ(ok.size(), 103u);

  UnixSocketServer refused(tooLong);
  auto run = refused.run(0600, [](const std::string&, const std::optional<PeerInfo>&) { return std::string(); });
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().op, "addr");
  EXPECT_EQ(run.error().code, 22);
  auto send = UnixSocketClient::send(tooLong, "x", 1s);
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().op, "addr");
  EXPECT_EQ(send.error().description(), "addr failed: Invalid argument (22)");

  EchoServer server(ok);
  ASSERT_TRUE(waitForSocket(ok, 0600));
  EXPECT_EQ(UnixSocketClient::send(ok, "long path", 5s).value_or("failed"), "re:long path");
}

TEST_F(UnixSocketTest, RequestFramingEdges) {
  std::string p = path("f.sock");
  EchoServer server(p, 120s);  // room for reading 1 MiB a byte at a time on a busy machine
  ASSERT_TRUE(waitForSocket(p, 0600));

  // Connect and close without a byte: no call, no reply.
  int silent = rawConnect(p);
  ASSERT_GE(silent, 0);
  ::shutdown(silent, SHUT_WR);
  EXPECT_EQ(readToEnd(silent), "");
  ::close(silent);

  // No newline, then a half-close: still handled and answered.
  int halfClosed = rawConnect(p);
  ASSERT_GE(halfClosed, 0);
  ASSERT_TRUE(writeAll(halfClosed, "no newline"));
  ::shutdown(halfClosed, SHUT_WR);
  EXPECT_EQ(readToEnd(halfClosed), "re:no newline\n");
  ::close(halfClosed);

  // A lone newline is an empty request; nothing after the newline is read.
  int lone = rawConnect(p);
  ASSERT_GE(lone, 0);
  ASSERT_TRUE(writeAll(lone, "\nignored"));
  EXPECT_EQ(readToEnd(lone), "re:\n");
  ::close(lone);

  // More than 1 MiB without a newline: the first 1 MiB reaches the handler.
  auto big = UnixSocketClient::send(p, std::string(kMaxMessageBytes + 10, 'z'), 10s);
  ASSERT_TRUE(big) << big.error().description();
  EXPECT_EQ(*big, "re:" + std::string(16, 'z'));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "no newline");
  EXPECT_EQ(requests[1], "");
  EXPECT_EQ(requests[2].size(), kMaxMessageBytes);
}

TEST_F(UnixSocketTest, SlowClientsAreCutOffAtTheRequestTimeOut) {
  std::string p = path("s.sock");
  EchoServer server(p, 1s);
  ASSERT_TRUE(waitForSocket(p, 0600));
  int silent = rawConnect(p);
  ASSERT_GE(silent, 0);
  int trickle = rawConnect(p);
  ASSERT_GE(trickle, 0);
  std::atomic<bool> done = false;
  // A byte every 100 ms for up to 60 s: without a bound on the whole request
  // the server would wait for all of it, and the next client would give up.
  std::jthread trickler([&] {
    for (int i = 0; i < 600 && !done; ++i) {
      if (!writeAll(trickle, "x")) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Served after the two time-outs, well within our own.
  auto reply = UnixSocketClient::send(p, "next", 20s);
  done = true;
  trickler.join();
  EXPECT_EQ(reply.value_or("failed"), "re:next");
  EXPECT_EQ(readToEnd(silent), "");  // closed without a call or a reply
  ::close(silent);
  ::close(trickle);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find_first_not_of('x'), std::string::npos);  // cut off, handed over as it was
  EXPECT_EQ(requests[1], "next");
}

TEST_F(UnixSocketTest, StopEndsRunWithSuccess) {
  std::string p = path("stop.sock");
  EchoServer server(p);
  ASSERT_TRUE(waitForSocket(p, 0600));
  server.stop();
  EXPECT_TRUE(server.done());
  EXPECT_TRUE(server.result());
  EXPECT_TRUE(fs::exists(p));  // the socket file stays
}

TEST_F(UnixSocketTest, ClientErrors) {
  auto missing = UnixSocketClient::send(path("none.sock"), "x", 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().op, "connect");
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().description(), "connect failed: No such file or directory (2)");

  std::string stale = path("stale.sock");
  int fd = rawListen(stale);
  ASSERT_GE(fd, 0);
  ::close(fd);  // the file stays, nobody listens
  auto refused = UnixSocketClient::send(stale, "x", 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().op, "connect");
  EXPECT_EQ(refused.error().code, 111);
}

TEST_F(UnixSocketTest, ServerThatNeverAnswersTimesOut) {
  std::string p = path("mute.sock");
  int fd = rawListen(p);  // the connection waits in the queue, never accepted
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  auto reply = UnixSocketClient::send(p, "x", 1s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().op, "read");
  EXPECT_EQ(reply.error().code, 11);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  ::close(fd);
}

TEST_F(UnixSocketTest, RepliesCutByEndOfStreamOrSize) {
  struct Row {
    const char* name;
    std::string sent;
    std::optional<std::string> want;  // nullopt: a "read" error
  };
  const Row rows[] = {
      {"no newline at end of stream", "partial reply", "partial reply"},
      {"over 1 MiB", std::string(kMaxMessageBytes + 5, 'r'), std::string(kMaxMessageBytes, 'r')},
      {"empty line", "\n", ""},
      {"nothing", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string p = path("raw.sock");
    ::unlink(p.c_str());
    int fd = rawListen(p);
    ASSERT_GE(fd, 0);
    std::jthread peer([&] {
      int conn = ::accept(fd, nullptr, nullptr);
      if (conn < 0) return;
      (void)readMessage(conn, kMaxMessageBytes);
      (void)writeAll(conn, row.sent);
      ::close(conn);
    });
    auto reply = UnixSocketClient::send(p, "q", 10s);
    peer.join();
    ::close(fd);
    if (row.want) {
      ASSERT_TRUE(reply) << reply.error().description();
      EXPECT_EQ(*reply, *row.want);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().op, "read");
    }
  }
}

TEST(WriteAll, ClosedPeerGivesFalseNotSigpipe) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  EXPECT_FALSE(writeAll(pair[0], "into the void"));  // would raise SIGPIPE without MSG_NOSIGNAL
  EXPECT_TRUE(writeAll(pair[0], ""));
  ::close(pair[0]);

  ignoreSigpipe();
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[0]);
  EXPECT_FALSE(writeAll(pipeFds[1], "into a closed pipe"));
  ::close(pipeFds[1]);
}

}  // namespace
}  // namespace tessal::helperkit
