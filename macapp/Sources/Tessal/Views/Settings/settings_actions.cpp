#include "settings_actions.h"

#include "Config/bundle_version.h"
#include "app_state.h"
#include "settings_rules.h"

namespace tessal::app {

QObject* SettingsActions::app() const { return app_.data(); }

void SettingsActions::setApp(QObject* app) {
  auto* state = qobject_cast<AppState*>(app);
  if (state == app_) return;
  disconnect(follow_);
  app_ = state;
  if (state) follow_ = connect(state, &AppState::uiModeOverrideChanged, this, &SettingsActions::modeChoiceChanged);
  emit appChanged();
  emit modeChoiceChanged();
}

QString SettingsActions::modeChoice() const {
  if (!app_ || !app_->uiModeOverride()) return QStringLiteral("follow");
  const std::string_view name = rawValue(*app_->uiModeOverride());
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

void SettingsActions::setModeChoice(const QString& choice) {
  if (!app_) return;
  if (choice == "follow") {
    app_->setUiModeOverride(std::nullopt);
  } else if (auto mode = uiModeNamed(choice.toStdString())) {
    app_->setUiModeOverride(*mode);
  }
}

QString SettingsActions::appVersion() const { return appVersionText(bundleShortVersion(), bundleVersion()); }

void SettingsActions::requestLeaveAccount() {
  if (app_) app_->setRemovalRequest(RemovalRequest{AccountRemoval::Mode::leaveAccount, false});
}

}  // namespace tessal::app
