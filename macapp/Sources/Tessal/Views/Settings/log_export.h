#pragma once
// "Export logs" for any view: the app's, the Docker relay's and the agent's logs
// with the state's diagnostic summary, zipped onto the Desktop and shown in
// the file manager (LogExporter). Writing the archive blocks, so it runs off
// the main thread; presses while it runs are ignored. `saved` holds while
// the last export made its archive: a failed one clears it.

#include <QString>
#include <QtQml/qqmlregistration.h>

#include "Core/cancel.h"
#include "Core/task.h"
#include "Views/state_helper.h"

namespace tessal::app {

// The base named in full: the QML type registry reads it by this name.
class LogExport : public tessal::app::StateHelper {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool saved READ saved NOTIFY changed)
  // The last archive's path; "" when the last export made none.
  Q_PROPERTY(QString archive READ archive NOTIFY changed)

 public:
  explicit LogExport(QObject* parent = nullptr) : StateHelper(parent) {}

  bool busy() const { return busy_; }
  bool saved() const { return !archive_.isEmpty(); }
  const QString& archive() const { return archive_; }

  Q_INVOKABLE void start();

 signals:
  void changed();

 private:
  Task<void> run();

  bool busy_ = false;
  QString archive_;
  CancelScope scope_;  // last: an export in flight reports to nobody once this goes
};

}  // namespace tessal::app
