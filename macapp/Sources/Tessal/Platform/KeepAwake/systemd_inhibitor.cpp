#include "Platform/KeepAwake/systemd_inhibitor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QtGlobal>
#include <cerrno>
#include <cstdlib>

#include "Platform/KeepAwake/logind_idle_action.h"
#include "common/os_error.h"
#include "common/trim_space.h"

namespace tessal::app {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The holder's shell: says it holds (systemd-inhibit runs it only once the
// lock is taken), then waits until the app's end of its input closes.
constexpr const char* holderScript = "echo held; read -r _; exit 0";

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(osError("pipe", "", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool holdsLine(const std::string& text) { return text.starts_with("held\n") || text.find("\nheld\n") != std::string::npos; }

// What the holder said: until its "held" line, its end, or the deadline.
// nullopt when the deadline passed first.
std::optional<std::string> readAnswer(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  auto deadline = Clock::now() + timeout;
  while (!holdsLine(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // ended without taking the lock
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// logind's idle action where it is one that sleeps or ends the session.
std::optional<LogindIdleAction> sleepingIdleAction(const fs::path& root) {
  auto idle = logindIdleAction(root);
  if (idle && !sleepsOrEndsTheSession(idle->action)) return std::nullopt;
  return idle;
}

}  // namespace

SystemdInhibitor::SystemdInhibitor(std::optional<fs::path> program, std::chrono::milliseconds answerTimeout,
                                   fs::path root)
    : program_(std::move(program)), answerTimeout_(answerTimeout), root_(std::move(root)) {}

std::string SystemdInhibitor::obeyedBy() const {
  return sleepingIdleAction(root_) ? "logind's own idle action" : "";
}

std::string SystemdInhibitor::awakeStep() const {
  const auto idle = sleepingIdleAction(root_);
  if (!idle) return "";
  // A file outside /etc is the system's own (or made at each boot): an
  // administrator's setting goes into /etc, where an update leaves it.
  if (idle->file.string().starts_with("/etc/")) {
    return "have an administrator change IdleAction=" + idle->action + " in " + idle->file.string() +
           " to ignore, logind's default";
  }
  return "have an administrator add a file " + laterDropIn(idle->file).string() +
         " with the lines [Login] and IdleAction=ignore (logind's default), which logind reads after the "
         "IdleAction=" + idle->action + " of " + idle->file.string();
}

SystemdInhibitor::~SystemdInhibitor() {
  while (!holders_.empty()) release(holders_.begin()->first);
}

// A launched holder whose answer is awaited. Only wait runs off the main
// thread, and it touches nothing but the answer's pipe and text.
class SystemdInhibitor::Launched final : public Inhibitor::PendingHold {
 public:
  Launched(SystemdInhibitor& owner, Result<Holder> holder) : owner_(owner), holder_(std::move(holder)) {}
  ~Launched() override { abandon(); }

  void wait() override {
    if (holder_) answer_ = readAnswer(holder_->answer.get(), owner_.answerTimeout_);
  }
  Result<uint32_t> finish() override {
    if (!holder_) return fail(holder_.error());
    if (!answer_ || !holdsLine(*answer_)) {
      abandon();
      if (!answer_) return fail("systemd-inhibit: no answer");
      auto said = trimSpace(*answer_);
      return fail("systemd-inhibit: " + std::string(said.empty() ? "ended without taking the lock" : said));
    }
    return owner_.keep(std::move(*holder_));
  }
  // SIGTERM ends systemd-inhibit, so a wait still reading sees the pipe close.
  void abandon() override {
    if (holder_ && holder_->process) ChildProcess::release(std::move(holder_->process));
  }

 private:
  SystemdInhibitor& owner_;
  Result<Holder> holder_;
  std::optional<std::string> answer_;
};

Result<uint32_t> SystemdInhibitor::hold(const std::string& why) { return holdThroughBegin(why); }

std::unique_ptr<Inhibitor::PendingHold> SystemdInhibitor::begin(const std::string& why) {
  auto launch = [&]() -> Result<Holder> {
    if (!program_) return fail("no login manager (systemd-logind) answers here");
    auto input = makePipe();
    if (!input) return fail(input.error());
    auto output = makePipe();
    if (!output) return fail(output.error());
    ChildSpec spec;
    spec.executable = *program_;
    spec.arguments = {"--what=sleep:idle", "--who=Tessal", "--why=" + why, "--mode=block", "/bin/sh", "-c", holderScript};
    spec.standardInput = input->read.get();
    spec.output = output->write.get();
    // Released holders report nothing, so this outlives none of its calls.
    auto child = ChildProcess::launch(spec, [this](ChildProcess& ended, int status) {
      qWarning("keep-awake: %s (pid %d) ended by itself (status %d); the machine may sleep",
               program_->c_str(), static_cast<int>(ended.pid()), status);
      reportChange();
    });
    if (!child) return fail(child.error());
    // Only the holder keeps these ends: its end of output is then seen at once.
    input->read.reset();
    output->write.reset();
    return Holder{std::move(*child), std::move(input->write), std::move(output->read)};
  };
  return std::make_unique<Launched>(*this, launch());
}

uint32_t SystemdInhibitor::keep(Holder holder) {
  if (++lastId_ == 0) ++lastId_;
  holders_.emplace(lastId_, std::move(holder));
  return lastId_;
}

std::string SystemdInhibitor::heldBy(uint32_t id) const {
  auto it = holders_.find(id);
  return it != holders_.end() && it->second.process->running() ? "logind" : "";
}

void SystemdInhibitor::release(uint32_t id) {
  auto it = holders_.find(id);
  if (it == holders_.end()) return;
  // SIGTERM ends systemd-inhibit (and with it the lock); the closed pipe ends its shell.
  ChildProcess::release(std::move(it->second.process));
  holders_.erase(it);
}

std::optional<fs::path> SystemdInhibitor::usableProgram() {
  auto found = QStandardPaths::findExecutable(QStringLiteral("systemd-inhibit"));
  if (found.isEmpty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory("/run/systemd/seats", ec)) return std::nullopt;
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if ((bus == nullptr || *bus == '\0') && !fs::exists("/run/dbus/system_bus_socket", ec)) return std::nullopt;
  return fs::path(found.toStdString());
}

}  // namespace tessal::app
