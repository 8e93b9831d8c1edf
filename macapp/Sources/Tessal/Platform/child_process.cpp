#include "Platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

// What the child needs between fork and exec, all made before the fork.
struct ChildStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  int input;   // for standard input
  int output;  // for standard output and error; -1: the app's own
  int report;  // where an exec failure's errno goes
  bool ownSession;
  bool endsWithApp;
  pid_t parent;
};

// Gives `from` the number `to` across exec (dup2 leaves a descriptor on
// itself marked close-on-exec).
bool placeAt(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

// In the child: system calls only, then exec; never returns.
[[noreturn]] void becomeChild(const ChildStart& start) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &byDefault, nullptr);
  bool ready = !start.ownSession || ::setsid() >= 0;
  if (ready && start.endsWithApp) {
    // The app may have ended before this took hold: then the child was
    // handed to another parent and ends now.
    ready = ::prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && ::getppid() == start.parent;
  }
  ready = ready && placeAt(start.input, 0);
  if (ready && start.output >= 0) ready = placeAt(start.output, 1) && placeAt(start.output, 2);
  // Nothing else the app holds, or got from whatever started it, reaches the
  // child: a browser left running would keep it open for days.
  ready = ready && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
  if (ready) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(start.path, start.argv, start.envp);
  }
  const int error = errno;
  (void)!::write(start.report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::launch(const ChildSpec& spec, ExitHandler onExit) {
  const std::string path = spec.executable.string();
  // Everything the child uses is made here: between fork and exec it makes
  // system calls only (the app has other threads, whose locks it copies).
  UniqueFd devNull;
  int input = spec.standardInput;
  if (input < 0) {
    devNull.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull) return fail(osError("launch", path, errno));
    input = devNull.get();
  }
  UniqueFd log;
  int output = spec.output;
  if (output < 0 && spec.logFile) {
    log.reset(::open(spec.logFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    output = log.get();  // -1 when it cannot be opened: the app's own output
  }
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), spec.arguments.begin(), spec.arguments.end());
  auto env = mergedEnvironment(spec.environment);
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child writes why it could not exec here; exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(osError("launch", path, errno));
  UniqueFd reportRead(report[0]);
  UniqueFd reportWrite(report[1]);

  const ChildStart start{path.c_str(), argp.data(), envp.data(), input, output, reportWrite.get(),
                         spec.ownSession, spec.endsWithApp, ::getpid()};
  // No handler of the app's may run in the child: every signal stays
  // blocked until the child has set them all to their defaults.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) becomeChild(start);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  reportWrite.reset();
  if (pid < 0) return fail(osError("launch", path, forkError));

  int execError = 0;
  ssize_t got = 0;
  do {
    got = ::read(reportRead.get(), &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execError)) {
    ::waitpid(pid, nullptr, 0);
    return fail(osError("launch", path, execError));
  }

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
