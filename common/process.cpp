/*
 * Runs child programs through posix_spawnp, either waiting for them with their output captured
 * (runProcess) or leaving them running (startProcess). runProcess opens close-on-exec pipes, maps
 * them onto descriptors 0, 1 and 2 with spawn file actions that close everything from 3 up, and
 * starts the child in a new process group with default signals. It then loops, polling, feeding
 * input, draining output and reaping with WNOHANG until the child exits or the deadline or stop
 * kills the group, and decodes the wait status. Both share ChildSignals, the environment merge and
 * startError's wording.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/os_error.h"

extern char** environ;

namespace tessal {
namespace {

// One pipe whose read end we drain; the write end belongs to the child.
struct Pipe {
  int read = -1;
  int write = -1;
  // Where drained bytes are appended; set by open and must stay valid while drain runs.
  std::string* sink = nullptr;

  Status open(std::string* into) {
    int fds[2];
    // Close-on-exec keeps both ends out of any child; the spawn's dup2 actions give the child
    // copies without the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(osError("pipe", "", errno));
    read = fds[0];
    write = fds[1];
    // The read end is made non-blocking next, so drain returns on an empty pipe instead of
    // stalling the poll loop.
    sink = into;
    ::fcntl(read, F_SETFL, ::fcntl(read, F_GETFL) | O_NONBLOCK);
    return {};
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Reads what is there; false once the pipe is at its end.
  bool drain() {
    // A closed pipe, or one never opened (err when output is combined), reports its end at once.
    if (read < 0) return false;
    std::array<char, 16384> buf;
    while (true) {
      ssize_t n = ::read(read, buf.data(), buf.size());
      if (n > 0) {
        sink->append(buf.data(), static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN means empty but still open. Zero (end of file) or any other error falls through,
      // closes the read end and sets it to -1, which poll ignores.
      if (n < 0 && errno == EAGAIN) return true;
      ::close(read);
      read = -1;
      return false;
    }
  }
  ~Pipe() {
    closeWrite();
    if (read >= 0) ::close(read);
  }
};

// The child's standard input: what is left of the input, written as the
// pipe takes it. Only the write end is ours.
struct InputPipe {
  int read = -1;
  int write = -1;
  // The input not yet written; a view into the caller's options.input, which outlives the call.
  std::string_view rest;

  Status open(std::string_view input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(osError("pipe", "", errno));
    read = fds[0];
    write = fds[1];
    rest = input;
    ::fcntl(write, F_SETFL, ::fcntl(write, F_GETFL) | O_NONBLOCK);
    // Empty input closes the write end at once, so the child reads end of file immediately.
    if (rest.empty()) closeWrite();
    return {};
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Writes what the pipe takes now; closes it when all is written or the
  // child no longer reads. SIGPIPE is held back on this thread meanwhile,
  // so a child that exited early cannot end the caller.
  void feed() {
    if (write < 0) return;
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    while (!rest.empty()) {
      ssize_t n = ::write(write, rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The pipe is full; the next round's poll waits for room.
      if (n < 0 && errno == EAGAIN) break;
      rest = {};  // EPIPE and the like: the child is not reading
      // EPIPE left a SIGPIPE pending on this thread; when the caller had it unblocked, a
      // zero-timeout sigtimedwait takes it before the mask is restored, so it is never delivered.
      if (errno == EPIPE && !sigismember(&old, SIGPIPE)) {
        timespec now{};
        ::sigtimedwait(&pipeSignal, nullptr, &now);  // consume the pending SIGPIPE
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Closing after the last byte is what gives the child end of file.
    if (rest.empty()) closeWrite();
  }
  ~InputPipe() {
    closeRead();
    closeWrite();
  }
};

// The child starts with default signal handling and nothing blocked,
// whatever the caller's threads block or ignore (SIGTERM, SIGPIPE).
class ChildSignals {
 public:
  // SIGKILL and SIGSTOP cannot be caught or ignored, so they stay out of the default set;
  // extraFlags lets runProcess add POSIX_SPAWN_SETPGROUP.
  explicit ChildSignals(short extraFlags = 0) {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
  }
  ~ChildSignals() { posix_spawnattr_destroy(&attr_); }
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Inherited entries whose name is overridden are skipped, then the overrides follow in name order:
// PATH=/bin and A=1 with extra {A,2} give PATH=/bin, A=2. For a repeated name in extra the first
// pair wins.
std::vector<std::string> mergedEnvironment(const std::vector<std::pair<std::string, std::string>>& extra,
                                           bool inherit = true) {
  std::map<std::string, std::string> overrides(extra.begin(), extra.end());
  std::vector<std::string> out;
  for (char** e = environ; inherit && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (!overrides.contains(name)) out.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into the strings' buffers, null-terminated as argv and envp need, so texts
// must stay unchanged until the spawn returns.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

Error startError(const std::string& program, int err) {
  // ENOENT for a name without '/' means the PATH search found nothing.
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return Error(fmt::format("exec: {}: executable file not found in $PATH", quote(program)));
  }
  return Error(fmt::format("fork/exec {}: {}", program, errnoText(err)));
}

// SIGKILL and SIGTERM get fixed words; any other signal takes its strsignal text with the first
// letter lowered, or "signal <n>" when there is none.
std::string signalName(int sig) {
  if (sig == SIGKILL) return "killed";
  if (sig == SIGTERM) return "terminated";
  const char* text = ::strsignal(sig);
  std::string name = text != nullptr ? text : fmt::format("signal {}", sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

Status ProcessResult::exitStatus() const {
  // A signal is checked first, because exitCode stays -1 then.
  if (signal != 0) return fail("signal: " + signalName(signal));
  if (exitCode != 0) return fail(fmt::format("exit status {}", exitCode));
  return {};
}

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                                 std::stop_token stop) {
  if (argv.empty()) return fail("exec: no command");
  ProcessResult result;
  // Declared before any early return, so the destructors close whatever was opened on every path.
  Pipe out, err;
  if (auto ok = out.open(&result.output); !ok) return fail(ok.error());
  if (!options.combineOutput) {
    if (auto ok = err.open(&result.errorOutput); !ok) return fail(ok.error());
  }

  InputPipe in;
  if (options.input) {
    if (auto ok = in.open(*options.input); !ok) return fail(ok.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, options.combineOutput ? out.write : err.write, 2);
  // Closes every descriptor from 3 up in the child, including ones this process inherited without
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Process group 0 makes the child lead a new group whose id is its pid, so kill(-pid) also
  // reaches descendants that stay in it.
  ChildSignals attr(POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(attr.get(), 0);

  // Copied because pointers needs non-const char*.
  std::vector<std::string> args = argv;
  std::vector<std::string> envText = mergedEnvironment(options.env, options.inheritEnv);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(envText);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno.
  int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, attr.get(), argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies of the write ends must go, or the read ends never reach end of file;
  // closing the input's read end lets writes fail with EPIPE once the child stops reading.
  out.closeWrite();
  err.closeWrite();
  in.closeRead();
  if (spawned != 0) return fail(startError(argv[0], spawned));

  // With a 200 ms timeout and 50 ms polls, the kill comes on the first round that starts after 200
  // ms.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  bool exited = false;
  while (!exited) {
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = true;
      break;
    }
    // Entries for closed ends hold -1, which poll skips.
    std::array<pollfd, 3> fds{pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0},
                              pollfd{in.write, POLLOUT, 0}};
    // Short polls so the child's exit is noticed even while a grandchild
    // still holds the pipes.
    ::poll(fds.data(), fds.size(), 50);
    in.feed();
    out.drain();
    err.drain();
    // Reaping with WNOHANG each round lets the loop end as soon as the child exits, whether or not
    // the pipes are closed.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    exited = done == pid || (done < 0 && errno == ECHILD);
  }
  // Collects what the child wrote before exiting; a grandchild still holding a pipe only makes
  // drain return on EAGAIN.
  out.drain();
  err.drain();

  // Input the child never read is dropped here.
  in.closeWrite();

  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  return result;
}

// No file action touches descriptor 0, so standard input is inherited, and no new process group is
// set, so the child stays in the caller's group; the pid is returned unreaped.
Result<pid_t> startProcess(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) return fail("exec: no command");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  ChildSignals attr;
  std::vector<std::string> args = argv;
  std::vector<std::string> envText = mergedEnvironment(env);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(envText);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, attr.get(), argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(startError(argv[0], spawned));
  return pid;
}

}  // namespace tessal
