/*
 * Moves the first-run wizard forward: facts are gathered once at construction and passed to the
 * system check, advance tests each later step's gate in order and stops on the first that fails,
 * and the actions go straight to AppState.
 */
#include "Onboarding/setup_model.h"

#include "Onboarding/notice_markup.h"
#include "AppState/app_state.h"

namespace tessal::app {

// info_ is declared before systemCheck_, so it is filled before the check reads it.
SetupModel::SetupModel(AppState& app, const HelperRegistration& helper, UserDefaults& defaults,
                       const MacFactSources& facts, QObject* parent)
    : QObject(parent),
      app_(app),
      helper_(helper),
      info_(MacInfo::current(facts)),
      systemCheck_(info_, defaults, facts.engine) {}

void SetupModel::advance() {
  for (SetupStep candidate :
       {SetupStep::permissions, SetupStep::login, SetupStep::registration, SetupStep::trustKey}) {
    // Steps at or before the current one are skipped, so the step never moves back; from login,
    // for example, permissions is not tested again.
    if (step_ >= candidate) continue;
    if (!gatePasses(candidate)) {
      step_ = candidate;
      emit stepChanged();
      return;
    }
  }
  // Already done: return without emitting again.
  if (step_ == SetupStep::done) return;
  step_ = SetupStep::done;
  emit stepChanged();
}

bool SetupModel::gatePasses(SetupStep candidate) const {
  switch (candidate) {
    case SetupStep::permissions: return helper_.status() == HelperServiceStatus::enabled;
    case SetupStep::login: return app_.status() == AuthStatus::signedIn;
    case SetupStep::registration: return app_.enrollment().has_value();
    case SetupStep::trustKey: return app_.userKeyPinned();
    case SetupStep::systemCheck:
    case SetupStep::done: break;
  }
  return true;
}

void SetupModel::registerComputer() { app_.enrollMac(std::nullopt); }

void SetupModel::fetchAccountKey() { app_.requestPinUserKey(); }

void SetupModel::confirmAccountKey() { confirmThenAdvance(); }

Task<void> SetupModel::confirmThenAdvance() {
  // Taken before the wait: if the model is destroyed meanwhile, its scope cancels this token, and
  // nothing of the model is touched afterwards.
  Cancel alive = scope_.token();
  co_await app_.confirmPinUserKey();
  if (alive.cancelled()) co_return;
  if (app_.userKeyPinned()) advance();
}

QString SetupModel::boldMarkup(const QString& fixedText) const { return tessal::app::boldMarkup(fixedText); }

QVariantMap SetupModel::infoValue() const {
  return {
      {"hostName", QString::fromStdString(info_.hostName)},
      {"model", QString::fromStdString(info_.model)},
      {"chip", QString::fromStdString(info_.chip)},
      {"cpuCores", info_.cpuCores},
      {"osVersion", QString::fromStdString(info_.osVersion)},
      {"architecture", QString::fromStdString(info_.architecture)},
      {"physicalMemoryGB", info_.physicalMemoryGB},
      {"diskTotalGB", info_.diskTotalGB},
      {"diskFreeGB", info_.diskFreeGB},
      {"osMajorVersion", info_.osMajorVersion},
      {"osName", QString::fromStdString(info_.osName)},
  };
}

}  // namespace tessal::app
