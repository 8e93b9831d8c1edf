/*
 * Tests the unix-socket HTTP client against ScriptedPeer, a thread that accepts one connection on
 * a temporary socket, captures the request head and replies by script. The tests cover a full
 * answer, a chunked stream, Go-worded transport errors, EOF, the total timeout and stop requests,
 * and the escaping helpers.
 */
#include "common/unixhttp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace tessal::unixhttp {
namespace {

namespace fs = std::filesystem;

// A peer on a temporary unix socket that answers one connection with a
// script: it reads the request head, then runs the given reply function.
class ScriptedPeer {
 public:
  // Binding and listening finish before the constructor returns, so a client can connect at once;
  // the thread serves exactly one connection.
  explicit ScriptedPeer(std::function<void(int fd, const std::string& request)> reply) {
    char tmpl[] = "/tmp/unixhttp-XXXXXX";
    // mkdtemp fills in tmpl in place; the short /tmp path keeps the socket path within sun_path.
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/peer.sock";
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listenFd_, 4), 0);
    thread_ = std::thread([this, reply] {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buf[4096];
      // Reads only until the blank line that ends the head; body bytes are captured only if they
      // arrive in the same reads.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      lastRequest_ = request;
      reply(fd, request);
      ::close(fd);
    });
  }
  // Shuts down the listening socket before joining, so a thread still in accept gets a failure and
  // ends through the fd < 0 branch.
  ~ScriptedPeer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    thread_.join();
    // Runs after join, so the socket file is no longer in use.
    fs::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  const std::string& lastRequest() const { return lastRequest_; }

 private:
  std::string dir_;
  std::string path_;
  int listenFd_ = -1;
  std::thread thread_;
  std::string lastRequest_;
};

void writeAll(int fd, const std::string& data) {
  // A single write; a short write fails the test instead of being retried.
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

TEST(UnixHttpClient, ReadsStatusHeadersAndBody) {
  ScriptedPeer peer([](int fd, const std::string&) {
    writeAll(fd, "HTTP/1.1 200 OK\r\nAPI-Version: 1.41\r\nContent-Length: 2\r\n\r\nOK");
  });
  Client client(peer.path());
  // A POST with a body and a query checks the request line, the default Host, and the
  // case-insensitive header lookup below.
  auto res = client.send({.method = "POST", .target = "/v1.43/x?a=1", .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "OK");
  EXPECT_EQ(res->header("api-version"), "1.41");
  EXPECT_NE(peer.lastRequest().find("POST /v1.43/x?a=1 HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(peer.lastRequest().find("Host: docker\r\n"), std::string::npos);
}

TEST(UnixHttpClient, StreamsChunkedBody) {
  ScriptedPeer peer([](int fd, const std::string&) {
    // The chunked answer arrives in two writes 20 ms apart, so the client must deliver pieces
    // across reads.
    writeAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writeAll(fd, "6\r\n world\r\n0\r\n\r\n");
  });
  // A total timeout of zero sets no deadline for the exchange.
  Client client(peer.path(), {.totalTimeout = std::chrono::milliseconds(0)});
  std::string got;
  auto res = client.sendStreaming({.method = "POST", .target = "/images/create"},
                                  [&](std::string_view piece) { got.append(piece); });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(got, "hello world");
  EXPECT_TRUE(res->body.empty());
}

TEST(UnixHttpClient, TransportErrorsUseGoWording) {
  char tmpl[] = "/tmp/unixhttp-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string missing = dir + "/missing.sock";
  // The socket file does not exist, so connect fails with ENOENT, shown in Go's lower-case
  // wording.
  auto res = Client(missing).send({.target = "/_ping"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Get \"http://docker/_ping\": dial unix " + missing + ": connect: no such file or directory");

  // A socket file with nobody listening refuses the connection.
  std::string stale = dir + "/stale.sock";
  // A bound socket that never listens leaves a socket file that refuses connections.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  res = Client(stale).send({.target = "/_ping"});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("dial unix " + stale + ": connect: connection refused"), std::string::npos);
  fs::remove_all(dir);
}

TEST(UnixHttpClient, PeerClosingWithoutAnswerIsEOF) {
  // The peer reads the head and closes without answering, so the client's read ends with "EOF".
  ScriptedPeer peer([](int, const std::string&) {});
  auto res = Client(peer.path()).send({.target = "/_ping"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Get \"http://docker/_ping\": EOF");
}

TEST(UnixHttpClient, SilentPeerTimesOutAndStopAborts) {
  ScriptedPeer peer([](int, const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  // The peer stays silent for 500 ms against a 100 ms total bound, which gives "i/o timeout".
  auto res = Client(peer.path(), {.totalTimeout = std::chrono::milliseconds(100)}).send({.target = "/slow"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Get \"http://docker/slow\": i/o timeout");

  ScriptedPeer second([](int, const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  std::stop_source stop;
  // The stop comes at 50 ms, well before the default 30 s total timeout, so only the stop can end
  // the exchange.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  res = Client(second.path()).send({.target = "/slow"}, stop.get_token());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Get \"http://docker/slow\": context canceled");
}

TEST(UnixHttpEscaping, PathSegmentsAndQueries) {
  EXPECT_EQ(escapePathSegment("registry:5000/app@sha256:ab"), "registry:5000%2Fapp@sha256:ab");
  EXPECT_EQ(escapePathSegment("a b?#"), "a%20b%3F%23");
  EXPECT_EQ(buildQuery({{"filters", R"({"label":["tessal.managed=1"]})"}, {"all", "true"}}),
            "all=true&filters=%7B%22label%22%3A%5B%22tessal.managed%3D1%22%5D%7D");
  EXPECT_EQ(escapeQueryValue("a b"), "a+b");
}

}  // namespace
}  // namespace tessal::unixhttp
