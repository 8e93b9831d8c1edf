/*
 * Gives the hosting settings page its storage row, keep-awake switches and keep-awake note,
 * reading each figure from the app state when asked. The constructor forwards the state's changed
 * signal as this object's own and re-wires it whenever the state is replaced, so every property
 * re-reads at once. Writes go through store, which writes the default, has the state re-decide
 * keep-awake, then signals. While no state is set, every getter returns an empty value or false.
 */
#include "hosting_settings.h"

#include "Views/Home/storage_texts.h"
#include "AppState/app_state.h"

namespace tessal::app {

HostingSettings::HostingSettings(QObject* parent) : StateHelper(parent) {
  connect(this, &StateHelper::appChanged, this, [this] {
    // Drops the link to the previous state so it no longer drives this object's changed; a
    // default-constructed connection disconnects nothing.
    disconnect(follow_);
    if (state()) follow_ = connect(state(), &AppState::changed, this, &HostingSettings::changed);
    // Emitted even when the new state is null, so the page re-reads and shows its empty values.
    emit changed();
  });
}

QString HostingSettings::storageValueText() const {
  if (!state()) return {};
  return engineStorageText(state()->vmLoad().diskTotal(), state()->vmLoad().diskFree());
}

QVariant HostingSettings::storageFraction() const {
  if (!state()) return {};
  auto fraction = state()->storageFraction();
  // An empty optional becomes an invalid QVariant, which the header's meter reads as unknown and
  // draws with no fill.
  return fraction ? QVariant(*fraction) : QVariant();
}

QString HostingSettings::storageNote() const {
  if (!state()) return {};
  return engineStorageNote(state()->vmLoad().dataRoot(), state()->vmLoad().diskUsed());
}

bool HostingSettings::keepAwake() const { return state() && PowerAssertionManager::keepAwakeEnabled(state()->defaults()); }

void HostingSettings::setKeepAwake(bool on) { store(PowerAssertionManager::keepAwakeKey, on); }

bool HostingSettings::keepAwakeOnlyOnAC() const { return state() && PowerAssertionManager::onlyOnAC(state()->defaults()); }

bool HostingSettings::canKeepAwake() const { return state() && state()->canKeepAwake(); }

QString HostingSettings::keepAwakeNote() const {
  if (!state()) return {};
  // The steps that help wherever Tessal's hold is missing or partial, one
  // for each part that leaves the computer to its own sleep; the technical
  // why (the desktop's portal, an inhibitor) is in app.log.
  const auto step = [this](const QString& steps) {
    return tr("To keep it awake while it hosts, %1.").arg(steps);
  };
  // Checked first: with nothing able to hold, the step names the desktop's automatic suspend, not
  // the power object's own step.
  if (!canKeepAwake()) {
    return tr("Tessal can't keep this computer awake: neither the desktop nor a login manager (systemd-logind) "
              "answers here. The system's own power settings decide when it sleeps. %1")
        .arg(step(tr("turn off automatic suspend in the desktop's power settings")));
  }
  const auto& power = state()->power();
  const auto steps = QString::fromStdString(power.awakeStep());
  // A non-empty refusal means a holder was asked and said no; the note then sends the reader to
  // the log and gives the power object's step.
  if (!power.refusal().empty()) {
    return tr("Tessal can't keep this computer awake here (its log says why: ~/Library/Application "
              "Support/tessalapp.macapp/app.log). The system's own power settings decide when it sleeps. %1")
        .arg(step(steps));
  }
  const auto heldBy = QString::fromStdString(power.heldBy());
  const auto without = QString::fromStdString(power.heldWithout());
  QString now = tr("Nothing holds it awake now.");
  // For example, heldBy "logind" with a non-empty heldWithout gives "Held awake now by logind
  // only: " plus that text. An empty heldWithout drops the "only".
  if (!heldBy.isEmpty()) {
    now = without.isEmpty() ? tr("Held awake now by %1.").arg(heldBy)
                            : tr("Held awake now by %1 only: %2.").arg(heldBy, without);
  }
  const QString note = tr("Stops the computer falling asleep while it hosts. %1 Idle sleep only. Closing a laptop lid "
                          "still sleeps it unless an external display is connected.")
                           .arg(now);
  // The step is added only when some part may still sleep the computer, which is when heldWithout
  // is non-empty.
  return without.isEmpty() ? note : note + " " + step(steps);
}

void HostingSettings::setKeepAwakeOnlyOnAC(bool on) { store(PowerAssertionManager::onlyOnACKey, on); }

void HostingSettings::store(const char* key, bool on) {
  if (!state()) return;
  // A failed write leaves the setting as it was; the switch reads it back.
  (void)state()->defaults().set(key, on);
  // Runs after the write so the state re-decides from the stored value, and changed then reads the
  // switch back from the defaults.
  state()->updateKeepAwake();
  emit changed();
}

void HostingSettings::restartHosting() {
  if (state()) state()->restartHosting();
}

}  // namespace tessal::app
