#include "hosting_settings.h"

#include "Platform/mac_info.h"
#include "app_state.h"
#include "derived_status.h"
#include "settings_rules.h"

namespace tessal::app {

namespace {

QVariantList listOf(const std::vector<int>& values) {
  QVariantList out;
  for (int v : values) out.push_back(v);
  return out;
}

}  // namespace

HostingSettings::HostingSettings(QObject* parent) : StateHelper(parent) {
  connect(this, &StateHelper::appChanged, this, [this] {
    disconnect(follow_);
    if (state()) follow_ = connect(state(), &AppState::changed, this, &HostingSettings::changed);
    emit changed();
  });
}

QString HostingSettings::storageValueText() const {
  if (!state()) return {};
  return app::storageValueText(state()->vmLoad().diskUsed(), state()->vmLoad().diskTotal(),
                               state()->vm().dataDiskCapacityBytes(), state()->vm().configuredDiskGiB());
}

QVariant HostingSettings::storageFraction() const {
  if (!state()) return {};
  auto fraction = app::storageFraction({.sampledUsed = state()->vmLoad().diskUsed(), .sampledTotal = state()->vmLoad().diskTotal()});
  return fraction ? QVariant(*fraction) : QVariant();
}

QVariantList HostingSettings::storageExpandSizes() const {
  if (!state()) return {};
  return listOf(app::storageExpandSizes(state()->vmLoad().diskTotal(), state()->vm().configuredDiskGiB()));
}

QVariantList HostingSettings::cpuOptions() const { return state() ? listOf(state()->vm().cpuOptions()) : QVariantList(); }

QVariantList HostingSettings::memoryOptionsMB() const {
  return state() ? listOf(state()->vm().memoryOptionsMB()) : QVariantList();
}

int HostingSettings::configuredCPUs() const { return state() ? state()->vm().configuredCPUs() : 0; }
int HostingSettings::configuredMemoryMB() const { return state() ? state()->vm().configuredMemoryMB() : 0; }

bool HostingSettings::enginePendingRestart() const {
  if (!state()) return false;
  const HostingVM& vm = state()->vm();
  return app::enginePendingRestart(state()->vmState(), vm.configuredCPUs(), vm.configuredMemoryMB(), vm.runningCPUs(),
                                   vm.runningMemoryMB());
}

int HostingSettings::hostCores() const { return state() ? MacInfo::current(state()->facts()).cpuCores : 0; }

int HostingSettings::hostMemoryGB() const {
  return state() ? static_cast<int>(MacInfo::current(state()->facts()).physicalMemoryGB) : 0;
}

bool HostingSettings::keepAwake() const { return state() && PowerAssertionManager::keepAwakeEnabled(state()->defaults()); }

void HostingSettings::setKeepAwake(bool on) { store(PowerAssertionManager::keepAwakeKey, on); }

bool HostingSettings::keepAwakeOnlyOnAC() const { return state() && PowerAssertionManager::onlyOnAC(state()->defaults()); }

void HostingSettings::setKeepAwakeOnlyOnAC(bool on) { store(PowerAssertionManager::onlyOnACKey, on); }

void HostingSettings::store(const char* key, bool on) {
  if (!state()) return;
  // A failed write leaves the setting as it was; the switch reads it back.
  (void)state()->defaults().set(key, on);
  state()->updateKeepAwake();
  emit changed();
}

void HostingSettings::setCPUs(int n) {
  if (!state()) return;
  (void)state()->vm().setCPUs(n);
  emit changed();
}

void HostingSettings::setMemoryMB(int n) {
  if (!state()) return;
  (void)state()->vm().setMemoryMB(n);
  emit changed();
}

void HostingSettings::expandStorage(int toGiB) {
  if (state()) state()->expandDataDisk(toGiB);
}

void HostingSettings::restartHosting() {
  if (state()) state()->restartHosting();
}

}  // namespace tessal::app
