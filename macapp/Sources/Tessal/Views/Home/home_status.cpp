/*
 * Turns AppState into read-only QML properties for the simple home and the device page. No getter
 * caches anything: each one reads state() again and passes it through the rule functions, so a
 * value is only as fresh as the last `changed`. follow() rewires that one signal each time the app
 * is replaced, forwarding AppState::changed and six VMLoadMonitor signals. stack() copies the
 * state into a StackStatus for the technical and status row rules, and actionOf does the same for
 * the home's action. With no app, every getter returns an empty list, empty string, null or zero.
 */
#include "Views/Home/home_status.h"

#include "Views/Home/device_page_rules.h"
#include "Views/Home/easy_home_rules.h"
#include "Views/Home/storage_texts.h"
#include "Views/Home/vm_load_texts.h"
#include "AppState/app_state.h"

namespace tessal::app {

namespace {

// An empty optional becomes an invalid QVariant, which QML reads as null; that is the "null while
// unknown" of the fraction properties.
QVariant optionalNumber(std::optional<double> v) { return v ? QVariant(*v) : QVariant(); }

QString actionName(HomeAction action) {
  static constexpr const char* names[] = {"signInAgain",          "fixIt",  "restartEngine",
                                          "localNetworkSettings", "resume", "pause"};
  // The cast indexes the array directly, so the order of the names must match HomeAction's
  // enumerators.
  return names[static_cast<int>(action)];
}

}  // namespace

// follow runs on every appChanged, so the forwarded signals always belong to the current app.
HomeStatus::HomeStatus(QObject* parent) : StateHelper(parent) {
  connect(this, &StateHelper::appChanged, this, &HomeStatus::follow);
}

void HomeStatus::follow() {
  // The old connections are dropped first, so a replaced AppState stops driving `changed` and
  // repeated calls don't pile up duplicates.
  for (const auto& connection : followed_) disconnect(connection);
  followed_.clear();
  if (AppState* s = state()) {
    followed_.push_back(connect(s, &AppState::changed, this, &HomeStatus::changed));
    VMLoadMonitor* load = s->vmLoadObject();
    // All six signals have the same signature, so they share one element type and can be connected
    // in one loop.
    for (auto signal : {&VMLoadMonitor::cpuPercentChanged, &VMLoadMonitor::memUsedChanged,
                        &VMLoadMonitor::memTotalChanged, &VMLoadMonitor::diskUsedChanged,
                        &VMLoadMonitor::diskTotalChanged, &VMLoadMonitor::diskFreeChanged}) {
      followed_.push_back(connect(load, signal, this, &HomeStatus::changed));
    }
  }
  // Emitted once after rewiring, so QML reads every property again against the new app, or gets
  // the empty values when there is none.
  emit changed();
}

StackStatus HomeStatus::stack() const {
  // Without an app the defaults apply: online, network up, agent and VM stopped, nothing broken.
  if (!state()) return {};
  const AppState& s = *state();
  // The tunnel counts as held only while it is down and its error names a holder.
  return {.isOnline = s.isOnline(),
          .networkUp = s.networkUp(),
          .agent = s.agentState().kind,
          .cloud = s.cloudTrouble(),
          .tunnelConnected = s.tunnelConnected(),
          .tunnelNote = QString::fromStdString(s.tunnelNote()),
          .tunnelHeld = !s.tunnelUp() && tunnelHolder(s.tunnelError()).has_value(),
          .proxyHeld = s.proxyRefusal().has_value(),
          .proxyFailure = QString::fromStdString(s.proxyFailure().value_or("")),
          .vm = s.vmState().kind,
          .engine = s.vmState().engine,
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
  // With no app the home falls back to the pause action.
  if (!s) return HomeAction::pause;
  return homeAction({.sessionExpired = s->sessionExpired(),
                     .hasBrokenParts = !s->brokenParts().empty(),
                     .vmOrphanConflict = s->vmOrphanConflict(),
                     .localNetworkBlocked = s->localNetworkBlocked(),
                     .paused = s->runState() == RunState::paused});
}

}  // namespace

// Each of the four getters computes actionOf again, so all of them describe the same action for a
// given state.
QString HomeStatus::homeActionName() const { return actionName(actionOf(state())); }
QString HomeStatus::homeActionTitleText() const { return homeActionTitle(actionOf(state())); }
bool HomeStatus::homeActionPrimary() const { return isPrimary(actionOf(state())); }
bool HomeStatus::homeActionHasButton() const { return hasButton(actionOf(state())); }

QVariantList HomeStatus::templateRows() const {
  QVariantList rows;
  if (!state()) return rows;
  // Paused apps are stopped, whatever the cloud last heard.
  const bool paused = state()->runState() == RunState::paused;
  for (const HostingInstance& instance : state()->instances()) {
    auto bound = state()->domainsBoundTo(instance);
    // id and health come from the instance's QML form, while name and address are computed here.
    const QVariantMap value = qmlValue(instance).toMap();
    // A paused run state replaces every health with "paused". The address is the first bound
    // domain, or "" when none is bound.
    rows.push_back(QVariantMap{{"id", value["id"]},
                               {"name", instanceDisplayName(instance)},
                               {"health", paused ? QVariant(QStringLiteral("paused")) : value["health"]},
                               {"address", bound.empty() ? QString() : QString::fromStdString(bound.front().domain)}});
  }
  return rows;
}

QVariantList HomeStatus::technicalRowsValue() const {
  QVariantList rows;
  // No null check is needed here, because stack() returns defaults without an app and the rows are
  // built from those.
  for (const TechnicalRow& row : technicalRows(stack())) rows.push_back(QVariantMap{{"title", row.title}, {"ok", row.ok}});
  return rows;
}

// The device page.

QString HomeStatus::badgeText() const { return state() ? statusBadge(state()->menuBarStatus()).text : QString(); }
// With no app the tone is 0.
int HomeStatus::badgeTone() const { return state() ? statusBadge(state()->menuBarStatus()).tone : 0; }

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

// Null while there is no app or the CPU figure is unknown.
QVariant HomeStatus::cpuFraction() const {
  if (!state() || !state()->vmLoad().cpuPercent()) return {};
  // A percent becomes a fraction without clamping; 42.0 gives 0.42.
  return *state()->vmLoad().cpuPercent() / 100;
}
QString HomeStatus::cpuText() const { return state() ? cpuValueText(state()->vmLoad().cpuPercent()) : QString(); }

QVariant HomeStatus::memFraction() const {
  // For example, 2 GiB used of 8 GiB gives 0.25.
  return state() ? optionalNumber(loadFraction(state()->vmLoad().memUsed(), state()->vmLoad().memTotal())) : QVariant();
}
QString HomeStatus::memText() const {
  return state() ? memValueText(state()->vmLoad().memUsed(), state()->vmLoad().memTotal()) : QString();
}

// The fraction comes from AppState::storageFraction, but the text is built from the load sampler's
// total and free figures.
QVariant HomeStatus::diskFraction() const { return state() ? optionalNumber(state()->storageFraction()) : QVariant(); }
QString HomeStatus::diskText() const {
  return state() ? engineStorageText(state()->vmLoad().diskTotal(), state()->vmLoad().diskFree()) : QString();
}

}  // namespace tessal::app
