#include "Core/qt_scheduler.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QMetaObject>
#include <cerrno>
#include <cstdint>

#include "common/os_error.h"

namespace tessal::app {

namespace {
// Blocking socket work (helper, agent and Docker calls) may sit for seconds;
// enough threads that a few of them never hold up the rest.
constexpr int kWorkerThreads = 16;
}  // namespace

Result<std::unique_ptr<QtScheduler>> QtScheduler::create() {
  int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return fail(Error("timerfd_create: " + errnoText(errno)));
  return std::unique_ptr<QtScheduler>(new QtScheduler(fd));
}

QtScheduler::QtScheduler(int timerFd)
    : timerFd_(timerFd), notifier_(std::make_unique<QSocketNotifier>(timerFd, QSocketNotifier::Read)) {
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, &context_, [this] { fireDue(); });
  pool_.setMaxThreadCount(kWorkerThreads);
}

QtScheduler::~QtScheduler() {
  pool_.waitForDone();
  notifier_.reset();
  ::close(timerFd_);
}

ContinuousClock::time_point QtScheduler::continuousNow() const { return ContinuousClock::now(); }

std::chrono::system_clock::time_point QtScheduler::wallNow() const { return std::chrono::system_clock::now(); }

Scheduler::TimerId QtScheduler::addTimer(ContinuousClock::time_point deadline, std::function<void()> fn) {
  TimerId id = timers_.add(deadline, std::move(fn));
  rearm();
  return id;
}

void QtScheduler::removeTimer(TimerId id) {
  timers_.remove(id);
  rearm();
}

void QtScheduler::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(&context_, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

void QtScheduler::startOffThread(std::function<void()> work, std::function<void()> done) {
  pool_.start([this, work = std::move(work), done = std::move(done)]() mutable {
    work();
    post(std::move(done));
  });
}

void QtScheduler::rearm() {
  itimerspec spec{};
  if (auto next = timers_.nextDeadline()) {
    auto ns = next->time_since_epoch().count();
    // An all-zero value would disarm the timer instead of firing at once.
    if (ns <= 0) ns = 1;
    spec.it_value.tv_sec = ns / 1'000'000'000;
    spec.it_value.tv_nsec = ns % 1'000'000'000;
  }
  ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void QtScheduler::fireDue() {
  uint64_t expirations = 0;
  [[maybe_unused]] auto n = ::read(timerFd_, &expirations, sizeof expirations);
  // Only timers due now: one that a callback adds for "now" waits for the
  // next turn instead of keeping this loop going.
  auto now = ContinuousClock::now();
  while (auto due = timers_.takeDue(now)) due->second();
  rearm();
}

}  // namespace tessal::app
