#pragma once
// The procedure that takes this computer out of service, in one of the three
// removal modes: it lists what will go, asks the owner to confirm, then runs
// the mode's steps in order, publishing each step's state and a line about
// the running one. A failed run keeps what was done; running again repeats
// only the steps not done or skipped. The removal marker (removal_marker.h)
// exists while a resumable removal is under way, so a restart resumes it.
//
// Main thread only; the agent, engine and file work happens off it inside
// the clients it awaits. One procedure per sheet; destroying it ends its
// run at the next wait.

#include <QObject>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Core/cancel.h"
#include "Core/task.h"
#include "Platform/process_table.h"
#include "Stack/local_hosting_data.h"
#include "Stack/store_engine_objects.h"
#include "Platform/owner_authenticator.h"
#include "AppState/removal_marker.h"

namespace tessal::app {

class AppState;

namespace AccountRemoval {

enum class Step { checkConnection, removeFromAccount, uninstallApps, removeAddresses, stopHosting, deleteData, signOut };

// "Checking the connection" … "Signing out", translated.
QString title(Step step);
// The mode's steps in the order they run.
std::vector<Step> stepsOf(Mode mode);

struct StepState {
  enum class Kind { pending, running, done, skipped, failed };
  Kind kind = Kind::pending;
  QString message;  // failed
  QString command;  // failed: the one the message leads to, for an administrator to run as root; or ""
  bool operator==(const StepState&) const = default;
};

struct Phase {
  enum class Kind { confirm, offlineChoice, running, finished, failed };
  Kind kind = Kind::confirm;
  QString message;  // failed
  QString command;  // failed: as StepState's
  bool operator==(const Phase&) const = default;
};

struct Inventory {
  std::vector<std::string> apps;       // short names, ascending, duplicates kept
  std::vector<std::string> addresses;  // domains, likewise
  std::int64_t dataBytes = 0;
  bool operator==(const Inventory&) const = default;
};

// What a procedure reaches besides the app's state. forApp gives the real
// ones; tests point the sockets and the process table at their own.
struct Services {
  OwnerAuthenticator& authenticator;
  std::string agentSocket;   // the agent's local API
  std::string dockerSocket;  // the VM's engine
  LocalHostingData data;
  const ProcessTable& processes;  // where leftover agents and VM runners are looked for
  std::string agentConfig;        // the configuration this home's agents run on
  std::string runnerSocket;       // the relay socket this home's runners serve
  // The host's engine, reached directly: the runner's relay is gone once
  // hosting has stopped. None: no engine objects to count or remove.
  std::string engineSocket;
  // Reads how the engine knows the store's objects (its mark), for the
  // count and for the deletion. None: no store to look for.
  std::function<StoreIdentity()> readStore;

  static Services forApp(AppState& app, OwnerAuthenticator& authenticator);
};

class Procedure : public QObject {
  Q_OBJECT
  // For the sheet; every one changes with changed().
  Q_PROPERTY(QString mode READ modeName NOTIFY changed)
  Q_PROPERTY(QString phase READ phaseName NOTIFY changed)
  Q_PROPERTY(QString phaseMessage READ phaseMessage NOTIFY changed)
  Q_PROPERTY(QString phaseCommand READ phaseCommand NOTIFY changed)
  Q_PROPERTY(QVariantList stepRows READ stepRows NOTIFY changed)
  Q_PROPERTY(QString detail READ detail NOTIFY changed)
  Q_PROPERTY(QStringList apps READ apps NOTIFY changed)
  Q_PROPERTY(QStringList addresses READ addresses NOTIFY changed)
  Q_PROPERTY(double dataBytes READ dataBytes NOTIFY changed)
  Q_PROPERTY(QString dataSize READ dataSize NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(bool pastPointOfNoReturn READ pastPointOfNoReturn NOTIFY changed)
  Q_PROPERTY(QString authProblem READ authProblem NOTIFY changed)
  Q_PROPERTY(bool resumed READ resumed CONSTANT)

 public:
  // Gathers the inventory; a resumed procedure starts running at once,
  // without a confirmation.
  Procedure(AppState& app, Mode mode, bool resume, Services services);
  ~Procedure() override;

  Mode mode() const { return mode_; }
  const Phase& phase() const { return phase_; }
  // Every step, those outside the mode too.
  const std::map<Step, StepState>& states() const { return states_; }
  StepState state(Step step) const;
  const QString& detail() const { return detail_; }
  const Inventory& inventory() const { return inventory_; }
  bool resumed() const { return resumed_; }
  // The line under the confirmation's warning when the owner could not be
  // asked; empty otherwise.
  const QString& authProblem() const { return authProblem_; }

  std::vector<Step> steps() const { return stepsOf(mode_); }
  void refreshInventory();
  // Done or skipped steps of the mode, half for a running one, over their number.
  double progress() const;
  // Whether this computer was already changed, so the only way on is to finish.
  bool pastPointOfNoReturn() const;

  // run and continueOffline return at once while a run is under way: two
  // quick presses would otherwise run every step twice side by side.
  Task<void> run();
  // Runs once the owner is confirmed; a refusal changes nothing, and an
  // owner who cannot be asked leaves authProblem set until the next try.
  Task<void> confirmAndStart();
  Task<void> continueOffline();
  // The sheet closes. A fresh removal that failed before changing anything
  // leaves no marker, or the next launch would run it without asking; a
  // resumed one keeps it (its step states say nothing of the earlier run).
  Q_INVOKABLE void cancel();

  // For the sheet's buttons: start the task and return.
  Q_INVOKABLE void startRun() { run(); }
  // Ends with confirmationEnded(), whatever the owner said.
  Q_INVOKABLE void startConfirmation() { confirmThenTell(); }
  Q_INVOKABLE void startOffline() { continueOffline(); }

 signals:
  void changed();
  // A confirmation started by startConfirmation ended: refused, not asked,
  // or the run it started is over.
  void confirmationEnded();

 private:
  enum class Outcome { done, skipped, stopForOfflineChoice, failed };
  struct StepResult {
    Outcome outcome;
    QString message;  // failed
    QString command;  // failed, where one helps
  };

  Task<void> confirmThenTell();
  Task<void> runSteps(Cancel alive);
  Task<StepResult> perform(Step step, Cancel alive);
  Task<StepResult> checkConnection(Cancel alive);
  Task<StepResult> removeFromAccount(Cancel alive);
  Task<StepResult> uninstallApps(Cancel alive);
  Task<StepResult> removeAddresses(Cancel alive);
  Task<StepResult> stopHosting(Cancel alive);
  Task<StepResult> deleteData(Cancel alive);
  StepResult signOut();
  Task<void> waitUntilGone(std::string instanceId, Cancel alive);
  // Adds what the engine holds for the store to the inventory when it answers.
  Task<void> countEngineData(Cancel alive);

  void setPhase(Phase phase);
  void setState(Step step, StepState state);
  void setDetail(QString detail);
  // "<item> (<n> of <m>)".
  void setCountedDetail(const std::string& item, size_t n, size_t m);

  QString modeName() const;
  QString phaseName() const;
  QString phaseMessage() const { return phase_.message; }
  QString phaseCommand() const { return phase_.command; }
  QVariantList stepRows() const;
  QStringList apps() const;
  QStringList addresses() const;
  double dataBytes() const { return static_cast<double>(inventory_.dataBytes); }
  // The data's size, or "–" for none.
  QString dataSize() const;

  AppState& app_;
  Services services_;
  Mode mode_;
  Phase phase_;
  std::map<Step, StepState> states_;
  QString detail_;
  Inventory inventory_;
  std::int64_t engineBytes_ = 0;  // the engine's part of the inventory's bytes
  bool resumed_;
  QString authProblem_;
  bool running_ = false;  // a run is under way
  CancelScope scope_;  // last: its end stops the run first
};

}  // namespace AccountRemoval

}  // namespace tessal::app
