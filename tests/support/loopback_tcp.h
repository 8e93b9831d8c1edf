#pragma once
// TCP peers on loopback for tests of relays and listeners: a held port, a
// server that hands each connection to a handler on a thread of its own,
// and small blocking client steps with bounded reads. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "tests/support/eventually.h"

namespace tessal::testsupport {

inline sockaddr_in ipv4Address(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  return addr;
}

inline uint16_t localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A port the system chose, held for the test: bound with SO_REUSEADDR but not
// listening, so no other socket gets it while a listener with SO_REUSEADDR
// (the one under test) can still take it.
class ReservedPort {
 public:
  explicit ReservedPort(const std::string& host = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = ipv4Address(host, 0);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) port_ = localPort(fd_.get());
  }
  uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// Sends all of text; false when the peer has gone (no SIGPIPE).
inline bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `want` bytes have come, the peer ends the stream, or the
// (scaled) bound passes. `ended` tells whether the stream ended.
inline std::string readBytes(int fd, size_t want, std::chrono::milliseconds bound, bool* ended = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + scaled(bound);
  timeval slice{0, 50'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  std::string got;
  char buffer[16384];
  if (ended != nullptr) *ended = false;
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, want - got.size()), 0);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      if (ended != nullptr) *ended = true;
      break;
    }
  }
  return got;
}

// Everything until the peer ends the stream (bounded).
inline std::string readToEnd(int fd, std::chrono::milliseconds bound = std::chrono::seconds(10), bool* ended = nullptr) {
  return readBytes(fd, SIZE_MAX, bound, ended);
}

// A connected socket, or an empty one with errno telling why.
inline UniqueFd connectTcp(const std::string& host, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = ipv4Address(host, port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

// Sends back every byte it reads, until the client ends.
inline void echo(int fd) {
  char buffer[16384];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    if (!sendAll(fd, std::string_view(buffer, static_cast<size_t>(n)))) return;
  }
}

// A listener on host (port chosen by the system) that runs handler on a
// thread of its own for each connection, then closes the connection. The
// destructor cuts the connections still open and joins every thread.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit LoopbackServer(Handler handler, const std::string& host = "127.0.0.1")
      : handler_(std::move(handler)), listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = ipv4Address(host, 0);
    if (::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 64) != 0) {
      std::abort();
    }
    port_ = localPort(listen_.get());
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackServer() {
    ::shutdown(listen_.get(), SHUT_RDWR);  // wakes the blocked accept
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard hold(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const {
    std::lock_guard hold(mu_);
    return accepted_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard hold(mu_);
      ++accepted_;
      open_.push_back(fd);
      threads_.emplace_back([this, fd] {
        handler_(fd);
        std::lock_guard hold(mu_);
        std::erase(open_, fd);
        ::close(fd);
      });
    }
  }

  Handler handler_;
  UniqueFd listen_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  int accepted_ = 0;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tessal::testsupport
