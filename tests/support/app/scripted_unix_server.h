#pragma once
// For tests: an HTTP peer on a unix socket that answers every connection
// with the bytes it was given (so a test can send an answer without a
// header end, an odd status line or nothing at all) and then closes. Each
// request's text up to its blank line is recorded. Instead of fixed bytes
// a handler can make each answer from the request's path (a scripted
// engine). The socket is bound when the constructor returns; the
// destructor stops and joins.

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "macapp/Sources/HelperKit/unix_socket.h"

namespace tessal::app::testing {

class ScriptedUnixServer {
 public:
  // The answer to a request, from the path of its request line.
  using Handler = std::function<std::string(const std::string& path)>;

  ScriptedUnixServer(std::string path, std::string answer)
      : ScriptedUnixServer(std::move(path),
                           Handler([answer = std::move(answer)](const std::string&) { return answer; })) {}
  ScriptedUnixServer(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = helperkit::makeAddr(path_);
    if (listenFd_ < 0 || !addr) std::abort();
    ::unlink(path_.c_str());
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::listen(listenFd_, 16) != 0) {
      std::abort();
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedUnixServer() {
    // Wakes the blocking accept (it fails with EINVAL from now on).
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  ScriptedUnixServer(const ScriptedUnixServer&) = delete;
  ScriptedUnixServer& operator=(const ScriptedUnixServer&) = delete;

  const std::string& path() const { return path_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (true) {
      int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      (void)helperkit::writeAll(conn, handler_(requestPath(request)));
      ::close(conn);
    }
  }

  // "GET <path> HTTP/1.0" gives "<path>"; "" when there is no such line.
  static std::string requestPath(const std::string& request) {
    size_t start = request.find(' ');
    size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
    return end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
  }

  std::string path_;
  Handler handler_;
  int listenFd_ = -1;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tessal::app::testing
