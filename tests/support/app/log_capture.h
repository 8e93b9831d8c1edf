#pragma once
// Every message Qt or our code logs while one of these lives.

#include <QtGlobal>
#include <string>
#include <vector>

namespace tessal::app::testing {

class LogCapture {
 public:
  LogCapture() {
    captured().clear();
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
      captured().push_back(text.toStdString());
    });
  }
  ~LogCapture() { qInstallMessageHandler(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static std::vector<std::string>& captured() {
    static std::vector<std::string> lines;
    return lines;
  }

 private:
  QtMessageHandler previous_;
};

}  // namespace tessal::app::testing
