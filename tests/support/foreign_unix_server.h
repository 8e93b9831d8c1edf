#pragma once
// A unix socket served by another user, as a socket planted at a shared path
// would be: a child process that, as nobody (uid and gid 65534), listens on
// "docker.sock" in a temporary folder of that user, accepts every
// connection, and reports how many bytes each one received before its
// client closed it.
// Changing user needs root: tests skip when available() is false.
// Header-only.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "tests/support/eventually.h"

namespace tessal::testsupport {

class ForeignUnixServer {
 public:
  static constexpr uid_t kNobody = 65534;

  static bool available() { return ::geteuid() == 0; }

  // Makes a folder of nobody in the system's temporary folder and starts
  // the server in it.
  ForeignUnixServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessal-foreign-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    socket_ = folder_ / "docker.sock";
    if (::chmod(folder_.c_str(), 0755) != 0 || ::chown(folder_.c_str(), kNobody, kNobody) != 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    int ready[2], report[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) serve(addr, ready[1], report[1]);  // never returns
    ::close(ready[1]);
    ::close(report[1]);
    UniqueFd readyFd(ready[0]);
    report_.reset(report[0]);
    char byte = 0;
    pollfd p{readyFd.get(), POLLIN, 0};
    listening_ = pid_ > 0 && ::poll(&p, 1, static_cast<int>(scaled(std::chrono::seconds(5)).count())) == 1 &&
                 ::read(readyFd.get(), &byte, 1) == 1 && byte == 'R';
  }

  ~ForeignUnixServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  ForeignUnixServer(const ForeignUnixServer&) = delete;
  ForeignUnixServer& operator=(const ForeignUnixServer&) = delete;

  bool listening() const { return listening_; }
  const std::filesystem::path& socketPath() const { return socket_; }

  // The byte counts of the connections closed so far, once there are at
  // least `count` of them (fewer when the bound passes first).
  std::vector<size_t> closedConnections(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + scaled(bound);
    for (;;) {
      parseReports();
      if (closed_.size() >= count) return closed_;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{report_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return closed_;
      char buf[256];
      ssize_t n = ::read(report_.get(), buf, sizeof buf);
      if (n <= 0) return closed_;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  // The child: only system calls from here on.
  [[noreturn]] static void serve(const sockaddr_un& addr, int readyFd, int reportFd) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(1);
    }
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
      ::_exit(1);
    }
    (void)!::write(readyFd, "R", 1);
    for (;;) {
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      size_t total = 0;
      char buf[4096];
      for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
      ::close(conn);
      char line[32];
      auto [end, ec] = std::to_chars(line, line + sizeof line - 1, total);
      *end++ = '\n';
      (void)!::write(reportFd, line, static_cast<size_t>(end - line));
    }
  }

  void parseReports() {
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1)) {
      size_t bytes = 0;
      std::from_chars(pending_.data(), pending_.data() + nl, bytes);
      closed_.push_back(bytes);
    }
  }

  std::filesystem::path folder_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  UniqueFd report_;
  bool listening_ = false;
  std::string pending_;
  std::vector<size_t> closed_;
};

}  // namespace tessal::testsupport
