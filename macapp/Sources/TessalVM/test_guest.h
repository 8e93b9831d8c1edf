#pragma once
// Test peers of the relay, for the unit tests: a guest service on a unix
// socket that reads each request to its end and answers it, and a client that
// sends a request, half-closes and reads the answer to its end. Every read is
// bounded, so a broken relay fails a test instead of hanging it.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "macapp/Sources/TessalVM/unix_socket.h"

namespace tessal::vm::testing {

inline void setReadLimit(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Everything until end of stream (or the read limit).
inline std::string readAll(int fd) {
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline UniqueFd listenUnix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = unixAddress(path);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 64) != 0) {
    return {};
  }
  return fd;
}

inline UniqueFd connectUnix(const std::string& path) {
  auto fd = dialUnix(path);
  return fd ? std::move(*fd) : UniqueFd{};
}

// Sends the request, half-closes, and reads the answer to its end.
inline std::string exchange(const std::string& path, std::string_view request) {
  UniqueFd fd = connectUnix(path);
  if (!fd) return "<no connection>";
  setReadLimit(fd.get(), std::chrono::seconds(20));
  if (!sendAll(fd.get(), request)) return "<send failed>";
  ::shutdown(fd.get(), SHUT_WR);
  return readAll(fd.get());
}

class TestGuest {
 public:
  using Reply = std::function<std::string(const std::string& request)>;

  TestGuest(std::string path, Reply reply) : reply_(std::move(reply)), listen_(listenUnix(path)) {
    if (listen_) accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~TestGuest() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    std::lock_guard hold(mu_);
    for (auto& t : sessions_) t.join();
  }
  TestGuest(const TestGuest&) = delete;
  TestGuest& operator=(const TestGuest&) = delete;

  bool listening() const { return static_cast<bool>(listen_); }
  int accepted() const { return accepted_; }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard hold(mu_);
      sessions_.emplace_back([this, fd] {
        UniqueFd conn(fd);
        setReadLimit(fd, std::chrono::seconds(20));
        std::string request = readAll(fd);
        sendAll(fd, reply_(request));
      });
    }
  }

  Reply reply_;
  UniqueFd listen_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> sessions_;
  std::thread accepter_;
};

}  // namespace tessal::vm::testing
