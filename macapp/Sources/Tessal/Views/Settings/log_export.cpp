/*
 * Runs one log export at a time, ignoring presses while busy or with no state. The worker captures
 * its own exporter and summary, so the off-thread work reads nothing from this view.
 */
#include "log_export.h"

#include "Stack/log_exporter.h"
#include "AppState/app_state.h"

namespace tessal::app {

void LogExport::start() {
  if (busy_ || !state()) return;
  run();
}

Task<void> LogExport::run() {
  busy_ = true;
  emit changed();
  Cancel alive = scope_.token();
  auto work = [exporter = LogExporter(state()->places()), summary = state()->diagnosticSummary()] {
    return exporter.exportLogs(summary);
  };
  auto made = co_await state()->scheduler().runOffThread(std::move(work));
  // A cancelled token means this object is gone, so busy_ and archive_ are not touched.
  if (alive.cancelled()) co_return;
  busy_ = false;
  archive_ = made ? QString::fromStdString(made->string()) : QString();
  emit changed();
}

}  // namespace tessal::app
