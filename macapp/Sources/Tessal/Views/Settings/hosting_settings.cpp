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

QObject* HostingSettings::app() const { return app_.data(); }

void HostingSettings::setApp(QObject* app) {
  auto* state = qobject_cast<AppState*>(app);
  if (state == app_) return;
  disconnect(follow_);
  app_ = state;
  if (state) follow_ = connect(state, &AppState::changed, this, &HostingSettings::changed);
  emit appChanged();
  emit changed();
}

QString HostingSettings::storageValueText() const {
  if (!app_) return {};
  return app::storageValueText(app_->vmLoad().diskUsed(), app_->vmLoad().diskTotal(),
                               app_->vm().dataDiskCapacityBytes(), app_->vm().configuredDiskGiB());
}

QVariant HostingSettings::storageFraction() const {
  if (!app_) return {};
  auto fraction = app::storageFraction({.sampledUsed = app_->vmLoad().diskUsed(), .sampledTotal = app_->vmLoad().diskTotal()});
  return fraction ? QVariant(*fraction) : QVariant();
}

QVariantList HostingSettings::storageExpandSizes() const {
  if (!app_) return {};
  return listOf(app::storageExpandSizes(app_->vmLoad().diskTotal(), app_->vm().configuredDiskGiB()));
}

QVariantList HostingSettings::cpuOptions() const { return app_ ? listOf(app_->vm().cpuOptions()) : QVariantList(); }

QVariantList HostingSettings::memoryOptionsMB() const {
  return app_ ? listOf(app_->vm().memoryOptionsMB()) : QVariantList();
}

int HostingSettings::configuredCPUs() const { return app_ ? app_->vm().configuredCPUs() : 0; }
int HostingSettings::configuredMemoryMB() const { return app_ ? app_->vm().configuredMemoryMB() : 0; }

bool HostingSettings::enginePendingRestart() const {
  if (!app_) return false;
  const HostingVM& vm = app_->vm();
  return app::enginePendingRestart(app_->vmState(), vm.configuredCPUs(), vm.configuredMemoryMB(), vm.runningCPUs(),
                                   vm.runningMemoryMB());
}

int HostingSettings::hostCores() const { return app_ ? MacInfo::current(app_->facts()).cpuCores : 0; }

int HostingSettings::hostMemoryGB() const {
  return app_ ? static_cast<int>(MacInfo::current(app_->facts()).physicalMemoryGB) : 0;
}

bool HostingSettings::keepAwake() const { return app_ && PowerAssertionManager::keepAwakeEnabled(app_->defaults()); }

void HostingSettings::setKeepAwake(bool on) { store(PowerAssertionManager::keepAwakeKey, on); }

bool HostingSettings::keepAwakeOnlyOnAC() const { return app_ && PowerAssertionManager::onlyOnAC(app_->defaults()); }

void HostingSettings::setKeepAwakeOnlyOnAC(bool on) { store(PowerAssertionManager::onlyOnACKey, on); }

void HostingSettings::store(const char* key, bool on) {
  if (!app_) return;
  // A failed write leaves the setting as it was; the switch reads it back.
  (void)app_->defaults().set(key, on);
  app_->updateKeepAwake();
  emit changed();
}

void HostingSettings::setCPUs(int n) {
  if (!app_) return;
  (void)app_->vm().setCPUs(n);
  emit changed();
}

void HostingSettings::setMemoryMB(int n) {
  if (!app_) return;
  (void)app_->vm().setMemoryMB(n);
  emit changed();
}

void HostingSettings::expandStorage(int toGiB) {
  if (app_) app_->expandDataDisk(toGiB);
}

void HostingSettings::restartHosting() {
  if (app_) app_->restartHosting();
}

}  // namespace tessal::app
