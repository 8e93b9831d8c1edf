/*
 * Keeps a view's list of host services fresh while watching is on. setWatching(true) starts at
 * most one follow loop, which reads off the main thread, emits changed only when the list differs,
 * then sleeps kReadGap under a child cancel kept in rest_. setWatching(false) cancels only that
 * sleep, so the loop wakes, sees watching_ false and ends. Cancelling scope_'s token ends the loop
 * without touching members.
 */
#include "Stack/host_services_follower.h"

namespace tessal::app {

HostServicesFollower::HostServicesFollower(Scheduler& scheduler, HostServicesReader reader)
    : scheduler_(scheduler), reader_(std::move(reader)) {}

void HostServicesFollower::setWatching(bool on) {
  if (on == watching_) return;
  watching_ = on;
  emit watchingChanged();
  if (!on) {
    if (rest_) rest_->cancel();
    return;
  }
  if (!services_.empty()) {
    services_.clear();
    emit changed();
  }
  // A loop still out on a read keeps following_ true; it finds watching_ true again after the read
  // and carries on, so no second loop starts.
  if (!following_) follow(scope_.token());
}

Task<void> HostServicesFollower::follow(Cancel alive) {
  following_ = true;
  while (watching_) {
    auto read = [reader = reader_] { return reader.list(); };
    std::vector<HostService> found = co_await scheduler_.runOffThread(std::move(read));
    // Checked before any member is touched, since the follower may have ended during the read.
    if (alive.cancelled()) co_return;
    if (!watching_) break;
    if (found != services_) {
      services_ = std::move(found);
      emit changed();
    }
    rest_ = alive.child();
    co_await scheduler_.sleepFor(kReadGap, *rest_);
    if (alive.cancelled()) co_return;
    rest_.reset();
  }
  following_ = false;
}

QVariantList HostServicesFollower::servicesValue() const {
  QVariantList list;
  for (const HostService& service : services_) {
    list.push_back(QVariantMap{{"label", QString::fromStdString(service.label)},
                               {"instanceId", QString::fromStdString(service.instanceId)},
                               {"running", service.running}});
  }
  return list;
}

}  // namespace tessal::app
