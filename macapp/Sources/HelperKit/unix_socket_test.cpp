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

#include "macapp/Sources/HelperKit/socket_timeouts.h"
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

// n raw client sockets connected to path; fewer when a connect fails.
std::vector<int> rawConnectMany(const std::string& path, size_t n) {
  std::vector<int> fds;
  for (int fd; fds.size() < n && (fd = rawConnect(path)) >= 0;) fds.push_back(fd);
  return fds;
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

// Whether the server closes the connection without a reply in time.
bool closedWithoutReply(int fd, std::chrono::seconds within = 10s) {
  setSocketTimeouts(fd, within);
  char c = 0;
  ssize_t n = ::read(fd, &c, 1);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A server on its own thread that echoes "re:" + the request and records
// every request it was handed.
class EchoServer {
 public:
  explicit EchoServer(std::string path, std::chrono::seconds requestTimeout = 5s,
                      UnixSocketServer::Admit admit = {})
      : server_(std::move(path), requestTimeout) {
    thread_ = std::jthread([this, admit = std::move(admit)](std::stop_token stop) {
      result_ = server_.run(0600, [this](const std::string& request, const std::optional<PeerInfo>& peer) {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        peers_.push_back(peer);
        return "re:" + request.substr(0, 16);
      }, stop, admit);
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
  auto reply = UnixSocketClient::send(p, "hello", 60s);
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
  EXPECT_EQ(UnixSocketClient::send(ok, "long path", 60s).value_or("failed"), "re:long path");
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

  // No newline, then a half-close: a cut message, neither handled nor
  // answered, though its bytes would make a whole request.
  int halfClosed = rawConnect(p);
  ASSERT_GE(halfClosed, 0);
  ASSERT_TRUE(writeAll(halfClosed, R"({"id":"A","method":"tunnelStop"})"));
  ::shutdown(halfClosed, SHUT_WR);
  EXPECT_EQ(readToEnd(halfClosed), "");
  ::close(halfClosed);

  // A lone newline is an empty request; nothing after the newline is read.
  int lone = rawConnect(p);
  ASSERT_GE(lone, 0);
  ASSERT_TRUE(writeAll(lone, "\nignored"));
  EXPECT_EQ(readToEnd(lone), "re:\n");
  ::close(lone);

  // More than 1 MiB without a newline: cut at the limit, not handled.
  auto big = UnixSocketClient::send(p, std::string(kMaxMessageBytes + 10, 'z'), 10s);
  EXPECT_FALSE(big);

  EXPECT_EQ(server.requests(), std::vector<std::string>{""});
}

TEST_F(UnixSocketTest, SlowClientsHoldUpOnlyThemselves) {
  std::string p = path("s.sock");
  // Only a refusal closes a connection well before the request time-out; the
  // wait for it below is long, for a busy machine's accept loop, yet shorter.
  EchoServer server(p, 600s);
  ASSERT_TRUE(waitForSocket(p, 0600));
  auto slow = rawConnectMany(p, 2);
  ASSERT_EQ(slow.size(), 2u);
  ASSERT_TRUE(writeAll(slow[1], "x"));
  // Each holds a worker for up to ten minutes; the next client is answered now.
  auto reply = UnixSocketClient::send(p, "next", 60s);
  ASSERT_EQ(reply.value_or("failed"), "re:next");

  // With every worker and waiting place taken (and room for workers that
  // were still waking when their connections came), the last is closed at
  // once instead of waiting.
  auto flood = rawConnectMany(p, 2 * UnixSocketServer::kWorkers + UnixSocketServer::kWaitingConnections);
  ASSERT_EQ(flood.size(), 2 * UnixSocketServer::kWorkers + UnixSocketServer::kWaitingConnections);
  EXPECT_TRUE(closedWithoutReply(flood.back(), 120s));
  for (int fd : flood) ::close(fd);
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(server.requests(), std::vector<std::string>{"next"});
}

TEST_F(UnixSocketTest, SlowClientsAreCutOffAtTheRequestTimeOut) {
  std::string p = path("s.sock");
  EchoServer server(p, 1s);
  ASSERT_TRUE(waitForSocket(p, 0600));
  auto slow = rawConnectMany(p, 2);
  ASSERT_EQ(slow.size(), 2u);
  const int silent = slow[0], trickle = slow[1];
  std::atomic<bool> done = false;
  // A byte every 100 ms for up to 60 s: the bound is on the whole request.
  std::jthread trickler([&] {
    for (int i = 0; i < 600 && !done; ++i) {
      if (!writeAll(trickle, "x")) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(closedWithoutReply(silent));
  EXPECT_TRUE(closedWithoutReply(trickle));
  done = true;
  trickler.join();
  ::close(silent);
  ::close(trickle);
  EXPECT_EQ(UnixSocketClient::send(p, "next", 60s).value_or("failed"), "re:next");
  EXPECT_EQ(server.requests(), std::vector<std::string>{"next"});  // the cut-off bytes were never handed over
}

TEST_F(UnixSocketTest, RefusedPeersAreClosedBeforeAByteIsRead) {
  std::string p = path("a.sock");
  std::mutex mu;
  std::vector<std::optional<PeerInfo>> judged;
  EchoServer server(p, 60s, [&](const std::optional<PeerInfo>& peer) {
    std::lock_guard lock(mu);
    judged.push_back(peer);
    return false;
  });
  ASSERT_TRUE(waitForSocket(p, 0600));
  int silent = rawConnect(p);  // sends nothing, yet is judged and closed
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(closedWithoutReply(silent));
  ::close(silent);
  EXPECT_FALSE(UnixSocketClient::send(p, "request", 5s));
  EXPECT_TRUE(server.requests().empty());
  std::lock_guard lock(mu);
  ASSERT_EQ(judged.size(), 2u);
  ASSERT_TRUE(judged[0]);
  EXPECT_EQ(judged[0]->uid, ::getuid());
  EXPECT_EQ(judged[0]->pid, ::getpid());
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
    std::optional<std::string> want;  // nullopt: a "read" error with readError
    int readError = 0;
  };
  const Row rows[] = {
      {"no newline at end of stream", R"({"id":"x","ok":true,"tunnel":{"up":false}})", std::nullopt, EPROTO},
      {"over 1 MiB", std::string(kMaxMessageBytes + 5, 'r'), std::nullopt, EMSGSIZE},
      {"exactly 1 MiB and its newline", std::string(kMaxMessageBytes, 'r') + "\n", std::string(kMaxMessageBytes, 'r')},
      {"empty line", "\n", ""},
      {"nothing", "", std::nullopt, ECONNRESET},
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
      EXPECT_EQ(reply.error().code, row.readError);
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
