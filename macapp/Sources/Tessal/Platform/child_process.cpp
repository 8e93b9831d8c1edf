#include "Platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "common/os_error.h"

extern char** environ;

namespace tessal::app {

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::vector<std::string> mergedEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> byName;
  std::vector<std::string> order;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    auto name = entry.substr(0, eq);
    if (byName.emplace(name, entry.substr(eq + 1)).second) order.push_back(name);
  }
  for (const auto& [name, value] : extra) {
    if (byName.find(name) == byName.end()) order.push_back(name);
    byName[name] = value;
  }
  std::vector<std::string> out;
  for (const auto& name : order) out.push_back(name + "=" + byName[name]);
  return out;
}

}  // namespace

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::launch(const ChildSpec& spec, ExitHandler onExit) {
  const std::string path = spec.executable.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.standardInput >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spec.standardInput, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  UniqueFd log;
  if (spec.output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spec.output, 1);
    posix_spawn_file_actions_adddup2(&actions, spec.output, 2);
  } else if (spec.logFile) {
    log.reset(::open(spec.logFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  }
  if (log) {
    posix_spawn_file_actions_adddup2(&actions, log.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, log.get(), 2);
  }
  // Nothing else the app holds, or got from whatever started it, reaches the
  // child: a browser left running would keep it open for days.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Signals start at their defaults in the child, whatever the app blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                     (spec.ownSession ? POSIX_SPAWN_SETSID : 0)));

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), spec.arguments.begin(), spec.arguments.end());
  auto env = mergedEnvironment(spec.environment);
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(osError("launch", path, rc));

  UniqueFd pidFd(pidfdOpen(pid));
  if (!pidFd) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(osError("launch", path, err));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(pidFd), std::move(onExit)));
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidFd, ExitHandler onExit)
    : pid_(pid), pidFd_(std::move(pidFd)), onExit_(std::move(onExit)) {
  notifier_ = std::make_unique<QSocketNotifier>(pidFd_.get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { onReadable(); });
}

ChildProcess::~ChildProcess() {
  // An owner that goes away without release still must not leave a zombie
  // or a child it can no longer stop.
  if (!ended_) {
    ::kill(pid_, SIGTERM);
    onExit_ = nullptr;
  }
  // It may be the notifier's own signal that ends this object.
  if (notifier_) notifier_.release()->deleteLater();
}

void ChildProcess::release(std::unique_ptr<ChildProcess> child) { abandon(std::move(child), SIGTERM); }

void ChildProcess::leave(std::unique_ptr<ChildProcess> child) { abandon(std::move(child), 0); }

void ChildProcess::abandon(std::unique_ptr<ChildProcess> child, int signal) {
  if (!child) return;
  child->onExit_ = nullptr;
  if (child->ended_) return;
  if (signal != 0) ::kill(child->pid_, signal);
  child->released_ = true;
  // Lives on until the end is seen, then deletes itself.
  (void)child.release();
}

void ChildProcess::onReadable() {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidFd_.get()), &info, WEXITED | WNOHANG) != 0) {
    if (errno == EINTR) return;
    info.si_pid = pid_;  // reaped elsewhere: count it as ended
    info.si_code = CLD_EXITED;
    info.si_status = 255;
  }
  if (info.si_pid == 0) return;  // not ended yet
  ended_ = true;
  notifier_->setEnabled(false);
  int status = info.si_status;
  if (released_) {
    notifier_.release()->deleteLater();
    delete this;
    return;
  }
  if (auto handler = std::move(onExit_)) handler(*this, status);
}

}  // namespace tessal::app
