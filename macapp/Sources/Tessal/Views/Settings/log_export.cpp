#include "log_export.h"

#include "Stack/log_exporter.h"
#include "app_state.h"

namespace tessal::app {

QObject* LogExport::app() const { return app_.data(); }

void LogExport::setApp(QObject* app) {
  auto* state = qobject_cast<AppState*>(app);
  if (state == app_) return;
  app_ = state;
  emit appChanged();
}

void LogExport::start() {
  if (busy_ || !app_) return;
  run();
}

Task<void> LogExport::run() {
  busy_ = true;
  emit changed();
  Cancel alive = scope_.token();
  auto work = [exporter = LogExporter(app_->places()), summary = app_->diagnosticSummary()] {
    return exporter.exportLogs(summary);
  };
  auto made = co_await app_->scheduler().runOffThread(std::move(work));
  if (alive.cancelled()) co_return;
  busy_ = false;
  archive_ = made ? QString::fromStdString(made->string()) : QString();
  emit changed();
  emit finished(archive_);
}

}  // namespace tessal::app
