/*
 * Keeps a view-facing copy of the helper registration's status and runs the two install actions on
 * a worker thread. The status is refreshed on demand, or by a poll loop that runs while watching
 * is on. perform and poll hold tokens from scope_ and give up once they are cancelled; poll also
 * stops once generation_ changes. changed is emitted whenever the status, busy or the failure
 * texts may differ.
 */
#include "Stack/helper_approval.h"

#include <exception>

#include "Core/user_text.h"
#include "Stack/helper_manager.h"

namespace tessal::app {

HelperApproval::HelperApproval(Scheduler& scheduler, std::shared_ptr<const HelperRegistration> registration)
    : scheduler_(scheduler), registration_(std::move(registration)), status_(registration_->status()) {}

void HelperApproval::grant() { perform(&HelperManager::registerHelper); }

void HelperApproval::approve() {
  perform([](const HelperRegistration& registration) { return registration.runInstaller(); });
}

void HelperApproval::refresh() {
  const HelperServiceStatus now = registration_->status();
  // An active helper (set up by hand, say) ends the last failure's text.
  const bool clears = now == HelperServiceStatus::enabled && !error_.isEmpty();
  // If nothing changed and there is no failure to clear, no signal is sent, so an idle poll stays
  // quiet.
  if (now == status_ && !clears) return;
  status_ = now;
  if (clears) clearFailure();
  emit changed();
}

void HelperApproval::setWatching(bool on) {
  if (on == watching_) return;
  watching_ = on;
  // A new generation makes any running poll exit after its current sleep, so toggling off and on
  // leaves a single loop.
  ++generation_;
  emit watchingChanged();
  if (on) poll(generation_, scope_.token());
}

Task<void> HelperApproval::poll(int generation, Cancel alive) {
  while (true) {
    refresh();
    co_await scheduler_.sleepFor(kPollGap, alive);
    // This is checked after the sleep because cancellation or a generation change may have come
    // during it.
    if (alive.cancelled() || generation != generation_) co_return;
  }
}

Task<void> HelperApproval::perform(Action action) {
  // A second action that arrives while one runs is dropped, not queued.
  if (busy_) co_return;
  busy_ = true;
  clearFailure();
  emit changed();
  Cancel alive = scope_.token();
  // The registration must outlive the wait even if this view goes first.
  auto work = [registration = registration_, action]() -> Status {
    try {
      return action(*registration);
    } catch (const std::exception& e) {
      return std::unexpected(Error(e.what()));
    }
  };
  Status done = co_await scheduler_.runOffThread(std::move(work));
  // Once cancelled, no member is touched.
  if (alive.cancelled()) co_return;
  busy_ = false;
  status_ = registration_->status();
  // A failure that still left the helper active shows no error.
  if (!done && status_ != HelperServiceStatus::enabled) {
    error_ = QString::fromStdString(done.error().message());
    command_ = QString::fromStdString(registration_->adminCommand());
    // The command follows on a line of its own.
    if (!command_.isEmpty()) error_ += ' ' + userText("An administrator can set it up by running this as root:");
  }
  emit changed();
}

void HelperApproval::clearFailure() {
  error_.clear();
  command_.clear();
}

QString HelperApproval::statusText() const { return HelperManager::statusText(status_, asRoot()); }

QString HelperApproval::statusName() const {
  switch (status_) {
    case HelperServiceStatus::notRegistered: return "notRegistered";
    case HelperServiceStatus::enabled: return "enabled";
    case HelperServiceStatus::requiresApproval: return "requiresApproval";
    case HelperServiceStatus::notFound: return "notFound";
    case HelperServiceStatus::other: return "other";
  }
  return "other";
}

}  // namespace tessal::app
