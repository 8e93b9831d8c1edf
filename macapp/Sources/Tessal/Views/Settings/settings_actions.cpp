/*
 * Carries the general and account pages' mode choice, version text and leave request to the state.
 * The constructor forwards uiModeOverrideChanged as modeChoiceChanged and re-wires it whenever the
 * state changes.
 */
#include "settings_actions.h"

#include "Config/bundle_version.h"
#include "AppState/app_state.h"
#include "settings_rules.h"

namespace tessal::app {

SettingsActions::SettingsActions(QObject* parent) : StateHelper(parent) {
  connect(this, &StateHelper::appChanged, this, [this] {
    disconnect(follow_);
    if (state()) {
      follow_ = connect(state(), &AppState::uiModeOverrideChanged, this, &SettingsActions::modeChoiceChanged);
    }
    emit modeChoiceChanged();
  });
}

QString SettingsActions::modeChoice() const {
  // Having no state and having no override both read as "follow".
  if (!state() || !state()->uiModeOverride()) return QStringLiteral("follow");
  const std::string_view name = rawValue(*state()->uiModeOverride());
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

void SettingsActions::setModeChoice(const QString& choice) {
  if (!state()) return;
  if (choice == "follow") {
    state()->setUiModeOverride(std::nullopt);
  } else if (auto mode = uiModeNamed(choice.toStdString())) {
    state()->setUiModeOverride(*mode);
  }
}

QString SettingsActions::appVersion() const { return appVersionText(bundleShortVersion(), bundleVersion()); }

void SettingsActions::requestLeaveAccount() {
  if (state()) state()->setRemovalRequest(RemovalRequest{AccountRemoval::Mode::leaveAccount, false});
}

}  // namespace tessal::app
