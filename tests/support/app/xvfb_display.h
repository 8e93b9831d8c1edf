#pragma once
// An X server of the test's own for tests that run the app's real binary:
// Xvfb picks a free display number itself (-displayfd), so parallel test
// programs never collide, and ends with this object. Windows are looked
// for with xdotool.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>

namespace tessal::app::testing {

class XvfbDisplay {
 public:
  XvfbDisplay() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      const std::string fd = std::to_string(ends[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1600x1200x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ends[0]);
    if (!number.empty()) name_ = ":" + QString::fromStdString(number);
  }
  ~XvfbDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":N", or empty when Xvfb did not start.
  const QString& name() const { return name_; }

  // The ids of the visible windows whose title is exactly `title`.
  QStringList windows(const QString& title) const {
    auto out = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
    return out ? out->split('\n', Qt::SkipEmptyParts) : QStringList{};
  }
  // "WIDTH=…\nHEIGHT=…\nX=…\nY=…" of a window, as xdotool reports it.
  std::optional<QString> geometry(const QString& window) const {
    return xdotool({"getwindowgeometry", "--shell", window});
  }
  // Gives the window the keyboard focus and types the key there (no window
  // manager runs, so focus is set directly).
  bool pressKey(const QString& window, const QString& key) const {
    return xdotool({"windowfocus", "--sync", window}) && xdotool({"key", key});
  }
  std::optional<QString> xdotool(const QStringList& args) const {
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", name_);
    tool.setProcessEnvironment(env);
    tool.start("xdotool", args);
    if (!tool.waitForFinished(10000) || tool.exitStatus() != QProcess::NormalExit) return std::nullopt;
    QString out = QString::fromUtf8(tool.readAllStandardOutput());
    // search exits 1 when nothing matches: an empty answer, not a failure.
    if (tool.exitCode() != 0 && !out.isEmpty()) return std::nullopt;
    return out;
  }

 private:
  pid_t pid_ = -1;
  QString name_;
};

}  // namespace tessal::app::testing
