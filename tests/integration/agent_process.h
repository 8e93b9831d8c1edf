#pragma once
// Runs the built agent as a child process with its standard error captured,
// for the entry's integration test and the start-up benchmark. Every wait is
// bounded; a child still running at destruction is killed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

extern char** environ;

namespace tessal::testing {

using testsupport::scaled;

class AgentProcess {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;  // nullopt removes a variable

  // Starts bin with args; the environment is ours with env's changes.
  AgentProcess(const std::string& bin, const std::vector<std::string>& args, const Env& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    readFd_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

    std::vector<std::string> argStore{bin};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (!env.contains(std::string(entry.substr(0, entry.find('='))))) envStore.emplace_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) envStore.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
  }

  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (readFd_ >= 0) close(readFd_);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& stderrText() const { return err_; }
  void signal(int sig) const { kill(pid_, sig); }

  // The first complete stderr line (from the start) containing needle.
  std::optional<std::string> waitForLine(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t start = 0;
      for (size_t end; (end = err_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(err_.data() + start, end - start);
        if (line.find(needle) != std::string_view::npos) return std::string(line);
      }
      if (!readSome(deadline)) return std::nullopt;
    }
  }

  // The exit status (or 128 + signal), reading stderr to its end; nullopt
  // when the child has not exited in time.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(deadline)) {
    }
    while (!status_) {
      int st;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
  }

 private:
  // Appends what arrives before the deadline; false at end of file or time.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    if (readFd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{readFd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buf[4096];
    ssize_t n = read(readFd_, buf, sizeof buf);
    if (n <= 0) return false;
    err_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int readFd_ = -1;
  std::string err_;
  std::optional<int> status_;
};

}  // namespace tessal::testing
