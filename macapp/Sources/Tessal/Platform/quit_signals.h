#pragma once
// SIGTERM and SIGINT as an orderly quit: the handler only writes a byte to
// a pipe, and the pipe's reader, on the main thread, calls onQuit. So a
// logout (SIGTERM from the session) or Ctrl-C still runs the app's quit
// handling instead of ending the process in the middle of anything.
// One instance per process; the handlers stay installed until it goes.

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

#include "common/error.h"

namespace tessal::app {

class QuitSignals : public QObject {
  Q_OBJECT
 public:
  // Errors: "pipe2: <reason>", "sigaction: <reason>".
  [[nodiscard]] static Result<std::unique_ptr<QuitSignals>> install(std::function<void(int signal)> onQuit);
  ~QuitSignals() override;

 private:
  QuitSignals(int readEnd, std::function<void(int)> onQuit);
  void drain();

  int readEnd_;
  std::function<void(int)> onQuit_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tessal::app
