#include "Views/Home/home_status.h"

#include "Views/Home/device_page_rules.h"
#include "Views/Home/easy_home_rules.h"
#include "Views/Home/vm_load_texts.h"
#include "app_state.h"

namespace tessal::app {

namespace {

QVariant optionalNumber(std::optional<double> v) { return v ? QVariant(*v) : QVariant(); }

QString actionName(HomeAction action) {
  static constexpr const char* names[] = {"signInAgain",          "fixIt",  "restartEngine",
                                          "localNetworkSettings", "resume", "pause"};
  return names[static_cast<int>(action)];
}

}  // namespace

QObject* HomeStatus::app() const { return app_.data(); }

void HomeStatus::setApp(QObject* app) {
  auto* state = qobject_cast<AppState*>(app);
  if (state == app_) return;
  if (app_) {
    disconnect(app_, nullptr, this, nullptr);
    disconnect(app_->vmLoadObject(), nullptr, this, nullptr);
  }
  app_ = state;
  if (state) {
    connect(state, &AppState::changed, this, &HomeStatus::changed);
    VMLoadMonitor* load = state->vmLoadObject();
    for (auto signal : {&VMLoadMonitor::cpuPercentChanged, &VMLoadMonitor::memUsedChanged,
                        &VMLoadMonitor::memTotalChanged, &VMLoadMonitor::diskUsedChanged,
                        &VMLoadMonitor::diskTotalChanged}) {
      connect(load, signal, this, &HomeStatus::changed);
    }
  }
  emit appChanged();
  emit changed();
}

StackStatus HomeStatus::stack() const {
  if (!app_) return {};
  const AppState& s = *app_;
  return {.isOnline = s.isOnline(),
          .agent = s.agentState().kind,
          .tunnelUp = s.tunnelUp(),
          .vm = s.vmState().kind,
          .ingressUp = s.ingressUp(),
          .ingressHTTPUp = s.ingressHTTPUp(),
          .userKeyPinned = s.userKeyPinned(),
          .brokenParts = s.brokenParts(),
          .actAsDevice = s.actAsDevice(),
          .paused = s.runState() == RunState::paused,
          .restarting = s.isRestartingHosting()};
}

// The simple home.

namespace {

HomeAction actionOf(const AppState* s) {
  if (!s) return HomeAction::pause;
  return homeAction({.sessionExpired = s->sessionExpired(),
                     .hasBrokenParts = !s->brokenParts().empty(),
                     .vmOrphanConflict = s->vmOrphanConflict(),
                     .localNetworkBlocked = s->localNetworkBlocked(),
                     .paused = s->runState() == RunState::paused});
}

}  // namespace

QString HomeStatus::homeActionName() const { return actionName(actionOf(app_)); }
QString HomeStatus::homeActionTitleText() const { return homeActionTitle(actionOf(app_)); }
bool HomeStatus::homeActionPrimary() const { return isPrimary(actionOf(app_)); }
bool HomeStatus::homeActionHasButton() const { return hasButton(actionOf(app_)); }

QVariantList HomeStatus::templateRows() const {
  QVariantList rows;
  if (!app_) return rows;
  for (const HostingInstance& instance : app_->instances()) {
    auto bound = app_->domainsBoundTo(instance);
    const QVariantMap value = qmlValue(instance).toMap();
    rows.push_back(QVariantMap{{"id", value["id"]},
                               {"name", instanceDisplayName(instance)},
                               {"health", value["health"]},
                               {"address", bound.empty() ? QString() : QString::fromStdString(bound.front().domain)}});
  }
  return rows;
}

QVariantList HomeStatus::technicalRowsValue() const {
  QVariantList rows;
  for (const TechnicalRow& row : technicalRows(stack())) rows.push_back(QVariantMap{{"title", row.title}, {"ok", row.ok}});
  return rows;
}

// The device page.

QString HomeStatus::badgeText() const { return app_ ? statusBadge(app_->menuBarStatus()).text : QString(); }
int HomeStatus::badgeTone() const { return app_ ? statusBadge(app_->menuBarStatus()).tone : 0; }

QVariantList HomeStatus::statusRowsValue() const {
  QVariantList rows;
  for (const StatusRow& row : statusRows(stack())) {
    rows.push_back(QVariantMap{{"label", row.label},
                               {"ok", row.ok},
                               {"detail", row.detail},
                               {"part", row.part ? qmlValue(*row.part) : QString()},
                               {"broken", row.broken},
                               {"offersRestart", row.offersRestart}});
  }
  return rows;
}

QString HomeStatus::reservationTextValue() const {
  if (!app_) return {};
  return reservationText(app_->vm().configuredCPUs(), app_->vm().configuredMemoryMB());
}

QVariant HomeStatus::cpuFraction() const {
  if (!app_ || !app_->vmLoad().cpuPercent()) return {};
  return *app_->vmLoad().cpuPercent() / 100;
}
QString HomeStatus::cpuText() const { return app_ ? cpuValueText(app_->vmLoad().cpuPercent()) : QString(); }

QVariant HomeStatus::memFraction() const {
  return app_ ? optionalNumber(loadFraction(app_->vmLoad().memUsed(), app_->vmLoad().memTotal())) : QVariant();
}
QString HomeStatus::memText() const {
  return app_ ? memValueText(app_->vmLoad().memUsed(), app_->vmLoad().memTotal()) : QString();
}

QVariant HomeStatus::diskFraction() const {
  return app_ ? optionalNumber(loadFraction(app_->vmLoad().diskUsed(), app_->vmLoad().diskTotal())) : QVariant();
}
QString HomeStatus::diskText() const {
  return app_ ? diskValueText(app_->vmLoad().diskUsed(), app_->vmLoad().diskTotal()) : QString();
}

int HomeStatus::diskGiB() const {
  if (!app_) return 0;
  // The stored size is read only while the sampled one is unknown.
  auto total = app_->vmLoad().diskTotal();
  return currentDiskGiB(total, total ? 0 : app_->vm().configuredDiskGiB());
}

QString HomeStatus::capacityText() const { return gigabytesText(diskGiB()); }

QVariantList HomeStatus::expandOptionsValue() const {
  QVariantList out;
  for (int n : expandOptions(diskGiB())) out.push_back(n);
  return out;
}

QString HomeStatus::gigabytes(int gib) { return gigabytesText(gib); }

}  // namespace tessal::app
