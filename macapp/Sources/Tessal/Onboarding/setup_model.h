#pragma once
// The first-run set-up's model, one per showing of the wizard: the step on
// screen, the facts of this computer (gathered once, when the model is
// made) with their check, and `advance`, which moves to the first later
// step whose condition does not hold yet (the helper enabled, signed in,
// enrolled, the account key pinned), or to done. The gate of the step on
// screen is never tested: its view calls advance once its own condition
// holds. The step only moves forward. Main thread only.

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "Core/cancel.h"
#include "Core/task.h"
#include "Core/user_defaults.h"
#include "Onboarding/setup_step.h"
#include "Onboarding/system_check.h"
#include "Platform/mac_info.h"
#include "Stack/helper_registration.h"

namespace tessal::app {

class AppState;

class SetupModel : public QObject {
  Q_OBJECT
  // SetupStep's raw value, 0 to 5.
  Q_PROPERTY(int step READ stepValue NOTIFY stepChanged)
  Q_PROPERTY(QVariantMap info READ infoValue CONSTANT)
  Q_PROPERTY(tessal::app::SystemCheck* systemCheck READ systemCheck CONSTANT)

 public:
  // The helper's status is read on every advance, from files only.
  SetupModel(AppState& app, const HelperRegistration& helper, UserDefaults& defaults,
             const MacFactSources& facts = MacFactSources::system(), QObject* parent = nullptr);

  SetupStep step() const { return step_; }
  int stepValue() const { return static_cast<int>(step_); }
  const MacInfo& info() const { return info_; }
  QVariantMap infoValue() const;
  SystemCheck* systemCheck() { return &systemCheck_; }

  Q_INVOKABLE void advance();
  // boldMarkup (notice_markup.h) for the notices' fixed texts.
  Q_INVOKABLE QString boldMarkup(const QString& fixedText) const;

  // The steps' actions on the state; each returns at once. The
  // registration goes without a fingerprint.
  Q_INVOKABLE void registerComputer();
  Q_INVOKABLE void fetchAccountKey();
  // Pins the pending key; advances once that is done and the key is pinned.
  Q_INVOKABLE void confirmAccountKey();

 signals:
  void stepChanged();

 private:
  bool gatePasses(SetupStep candidate) const;
  Task<void> confirmThenAdvance();

  AppState& app_;
  const HelperRegistration& helper_;
  SetupStep step_ = SetupStep::systemCheck;
  MacInfo info_;
  SystemCheck systemCheck_;
  CancelScope scope_;  // last: a confirmation still waiting ends with the model
};

}  // namespace tessal::app
