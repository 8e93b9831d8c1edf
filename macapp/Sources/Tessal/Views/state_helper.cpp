/*
 * Keeps a weak pointer to the AppState that QML sets. setApp turns any other object into none and
 * signals only when the pointer actually changes.
 */
#include "Views/state_helper.h"

#include "AppState/app_state.h"

namespace tessal::app {

QObject* StateHelper::app() const { return state_.data(); }

AppState* StateHelper::state() const { return static_cast<AppState*>(state_.data()); }

void StateHelper::setApp(QObject* app) {
  auto* state = qobject_cast<AppState*>(app);
  if (state == state_.data()) return;
  state_ = state;
  emit appChanged();
}

}  // namespace tessal::app
