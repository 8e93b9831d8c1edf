#pragma once
// How the set-up's views get their model: the wizard asks for one each
// time it is shown, over the one AppState, and owns it (it goes with the
// wizard). Main thread only.

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "Onboarding/setup_model.h"
#include "AppState/app_state.h"

namespace tessal::app {

class SetupModels : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // A new model for `app`, a child of `owner`; none without a state.
  Q_INVOKABLE QObject* make(QObject* app, QObject* owner) const {
    auto* state = qobject_cast<AppState*>(app);
    if (state == nullptr) return nullptr;
    return new SetupModel(*state, state->helperRegistration(), state->defaults(), state->facts(), owner);
  }
};

}  // namespace tessal::app
