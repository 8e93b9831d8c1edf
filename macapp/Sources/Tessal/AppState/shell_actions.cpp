/*
 * Builds the shell's actions and turns the login item's Status into an empty QString on success or
 * the error's text.
 */
#include "AppState/shell_actions.h"

namespace tessal::app {

ShellActions::ShellActions(AppUpdater& updater, LaunchAtLogin loginItem, std::function<void()> quit)
    : updater_(updater), loginItem_(std::move(loginItem)), quit_(std::move(quit)) {}

QString ShellActions::setLaunchAtLogin(bool enabled) {
  Status done = loginItem_.setEnabled(enabled);
  return done ? QString() : QString::fromStdString(done.error().message());
}

}  // namespace tessal::app
