#include "Platform/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace tessal::app {

namespace {

int writeEnd = -1;

void onSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // A full pipe already holds a quit; nothing is lost by dropping this one.
  [[maybe_unused]] auto written = ::write(writeEnd, &byte, 1);
  errno = saved;
}

Error systemError(const char* what) { return Error(std::string(what) + ": " + errnoText(errno)); }

}  // namespace

Result<std::unique_ptr<QuitSignals>> QuitSignals::install(std::function<void(int)> onQuit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(systemError("pipe2"));
  writeEnd = ends[1];
  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT}) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      Error error = systemError("sigaction");
      ::close(ends[0]);
      return std::unexpected(std::move(error));
    }
  }
  return std::unique_ptr<QuitSignals>(new QuitSignals(ends[0], std::move(onQuit)));
}

QuitSignals::QuitSignals(int readEnd, std::function<void(int)> onQuit)
    : readEnd_(readEnd), onQuit_(std::move(onQuit)) {
  notifier_ = std::make_unique<QSocketNotifier>(readEnd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitSignals::drain);
}

QuitSignals::~QuitSignals() {
  for (int signal : {SIGTERM, SIGINT}) ::signal(signal, SIG_DFL);
  notifier_.reset();
  ::close(readEnd_);
  // The write end stays open: a signal racing this teardown still finds a
  // descriptor, and the process is ending anyway.
}

void QuitSignals::drain() {
  unsigned char bytes[16];
  ssize_t n = ::read(readEnd_, bytes, sizeof bytes);
  if (n > 0 && onQuit_) onQuit_(bytes[n - 1]);
}

}  // namespace tessal::app
