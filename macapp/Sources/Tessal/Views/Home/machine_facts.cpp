/*
 * Formats a MacInfo into the texts the pages show, and gathers that MacInfo at most once per
 * object. gather() checks its guards and starts gatherOffThread, which runs MacInfo::current on
 * the scheduler's worker. The result is then stored in info_ and gatheredChanged is emitted. Until
 * then every getter returns an empty string or 0.
 */
#include "Views/Home/machine_facts.h"

#include "Core/user_text.h"
#include "Models/traffic_format.h"
#include "Platform/system_requirement.h"
#include "AppState/app_state.h"

namespace tessal::app {

QString osText(const MacInfo& info) {
  return userText("%1 · %2 %3")
      .arg(QString::fromStdString(info.chip), SystemRequirement::systemLabel(info),
           SystemRequirement::systemVersion(info));
}

QString sharedResourcesText(const MacInfo& info) {
  return userText("Your apps run in this computer's Docker Engine and share its %1 cores and %2 GB of memory with "
                  "everything else on it; nothing is set aside for them.")
      .arg(QString::number(info.cpuCores), QString::number(wholeMemoryGB(info.physicalMemoryGB)));
}

void MachineFacts::gather() {
  AppState* state = this->state();
  // Does nothing when there is no app, a gather is already under way, or a result is already
  // stored.
  if (!state || gathering_ || info_) return;
  gathering_ = true;
  // The token from scope_ lets the coroutine tell, once it resumes, whether this object has been
  // destroyed in the meantime.
  gatherOffThread(state->scheduler(), state->facts(), scope_.token());
}

Task<void> MachineFacts::gatherOffThread(Scheduler& scheduler, MacFactSources sources, Cancel alive) {
  // The sources are moved into the work, so the worker does not reach back into AppState.
  auto work = [sources = std::move(sources)] { return MacInfo::current(sources); };
  MacInfo info = co_await scheduler.runOffThread(std::move(work));
  // Returns before touching any member, because a cancelled token means those members may no
  // longer exist.
  if (alive.cancelled()) co_return;
  gathering_ = false;
  info_ = std::move(info);
  emit gatheredChanged();
}

QString MachineFacts::hostName() const { return info_ ? QString::fromStdString(info_->hostName) : QString(); }
QString MachineFacts::chip() const { return info_ ? QString::fromStdString(info_->chip) : QString(); }
QString MachineFacts::systemName() const { return info_ ? SystemRequirement::systemLabel(*info_) : QString(); }

QString MachineFacts::memoryText() const {
  if (!info_) return {};
  return userText("%1 GB").arg(wholeMemoryGB(info_->physicalMemoryGB));
}

QString MachineFacts::storageText() const {
  if (!info_) return {};
  // Both figures are rounded to whole GB, for example "80 GB free of 252 GB".
  return userText("%1 GB free of %2 GB")
      .arg(TrafficFormat::fixed(info_->diskFreeGB, 0), TrafficFormat::fixed(info_->diskTotalGB, 0));
}

}  // namespace tessal::app
