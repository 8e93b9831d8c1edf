#pragma once
// Debian's engine socket as a user outside its group meets it: a listening
// unix socket of root, mode 0660, in a folder anyone may enter, and the
// engine check made by a child process that runs as nobody (uid and gid
// 65534, no supplementary groups), so the kernel itself refuses the
// connect. Changing user needs root: tests skip when available() is false.
// Header-only.

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/engine_access.h"
#include "common/unique_fd.h"

namespace tessal::testsupport {

class RefusedEngine {
 public:
  static constexpr uid_t kNobody = 65534;

  static bool available() { return ::geteuid() == 0; }

  RefusedEngine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessal-engine-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    socket_ = folder_ / "docker.sock";
    if (::chmod(folder_.c_str(), 0755) != 0) return;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    if (::chmod(socket_.c_str(), 0660) != 0 || ::chown(socket_.c_str(), 0, 0) != 0) return;
    if (::listen(fd.get(), 8) != 0) return;
    listener_ = std::move(fd);
  }
  ~RefusedEngine() {
    listener_.reset();
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  RefusedEngine(const RefusedEngine&) = delete;
  RefusedEngine& operator=(const RefusedEngine&) = delete;

  bool listening() const { return static_cast<bool>(listener_); }
  const std::filesystem::path& socketPath() const { return socket_; }
  const std::filesystem::path& folder() const { return folder_; }

  // checkEngine(socketPath(), installed) as nobody, in a child process; none
  // when the child could not change user or report.
  std::optional<EngineCheck> checkAsNobody(bool installed = true) const {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        std::_Exit(3);
      }
      const EngineCheck check = checkEngine(socket_.string(), installed);
      const std::string line = std::to_string(static_cast<int>(check.access)) + " " + check.detail;
      std::_Exit(::write(report[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 4);
    }
    ::close(report[1]);
    UniqueFd reader(report[0]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::nullopt;
    }
    const auto space = text.find(' ');
    if (space == std::string::npos) return std::nullopt;
    return EngineCheck{static_cast<EngineAccess>(std::atoi(text.substr(0, space).c_str())), text.substr(space + 1)};
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path socket_;
  UniqueFd listener_;
};

}  // namespace tessal::testsupport
