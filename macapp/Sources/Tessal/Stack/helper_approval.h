#pragma once
// The root helper's registration as a view follows it: its status read at
// once and every 1.5 s while the view shows (`watching`), and the two
// actions that register it. Both wait for an administrator's password in
// the installer, so they run off the main thread with `busy` set; a failure
// leaves its text in `error`, and the administrator's command that does the
// same by hand in `command` (a line of its own, to select and copy), until
// the next action, or until the helper is found active. Each view that shows the
// helper makes its own, so polling ends with the view.

#include <QObject>
#include <QString>
#include <memory>

#include "Core/cancel.h"
#include "Core/scheduler.h"
#include "Core/task.h"
#include "Stack/helper_registration.h"

namespace tessal::app {

class HelperApproval : public QObject {
  Q_OBJECT
  // "notRegistered", "enabled", "requiresApproval", "notFound" or "other".
  Q_PROPERTY(QString status READ statusName NOTIFY changed)
  // HelperManager::statusText of the status.
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString command READ command NOTIFY changed)
  Q_PROPERTY(bool watching READ watching WRITE setWatching NOTIFY watchingChanged)
  // The app runs as root: the installer asks nobody for a password.
  Q_PROPERTY(bool asRoot READ asRoot CONSTANT)

 public:
  static constexpr std::chrono::milliseconds kPollGap{1500};

  HelperApproval(Scheduler& scheduler, std::shared_ptr<const HelperRegistration> registration);

  HelperServiceStatus status() const { return status_; }
  bool enabled() const { return status_ == HelperServiceStatus::enabled; }
  bool busy() const { return busy_; }
  const QString& error() const { return error_; }
  // "" unless error is set.
  const QString& command() const { return command_; }
  bool watching() const { return watching_; }
  bool asRoot() const { return registration_->runsAsRoot(); }
  void setWatching(bool on);

  Q_INVOKABLE void refresh();
  // Registers the helper ("Grant").
  Q_INVOKABLE void grant();
  // The approval an administrator gives ("Open Login Items & Extensions"
  // on the Mac): here the same authorised run of the installer.
  Q_INVOKABLE void approve();

 signals:
  void changed();
  void watchingChanged();

 private:
  using Action = Status (*)(const HelperRegistration&);
  Task<void> perform(Action action);
  Task<void> poll(int generation, Cancel alive);
  QString statusName() const;
  void clearFailure();
  QString statusText() const;

  Scheduler& scheduler_;
  std::shared_ptr<const HelperRegistration> registration_;
  HelperServiceStatus status_;
  bool busy_ = false;
  QString error_;
  QString command_;
  bool watching_ = false;
  int generation_ = 0;  // a new one ends the poll of the last
  CancelScope scope_;   // last: its end stops the poll and the action's wait
};

}  // namespace tessal::app
