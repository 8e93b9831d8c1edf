#pragma once
// An X server of the test's own for tests that run the app's real binary:
// Xvfb picks a free display number itself (-displayfd), so parallel test
// programs never collide, and ends with this object. Windows are looked
// for with xdotool. The screen is kept as an XWD file in a folder of its
// own (-fbdir), so a test can take a picture of it (screen()).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtEndian>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tessal::app::testing {

class XvfbDisplay {
 public:
  XvfbDisplay() {
    char folder[] = "/tmp/tessal-xvfb-XXXXXX";
    if (!::mkdtemp(folder)) return;
    fbdir_ = folder;
    int ends[2];
    if (::pipe(ends) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server ends with the test program, however that ends: a test
      // program that quits without its static teardown must not leave it
      // holding the program's output open.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::close(ends[0]);
      const std::string fd = std::to_string(ends[1]);
      // -noreset: by default the server resets as its last client leaves
      // (each xdotool look is one), and a client that connects during a
      // reset is turned away, which a busy machine makes likely.
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0", "1600x1200x24",
               "-fbdir", fbdir_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ends[0]);
    if (!number.empty()) name_ = ":" + QString::fromStdString(number);
  }
  ~XvfbDisplay() { end(); }
  // Ends the server and waits until it is gone: a server still ending holds
  // its display's sockets while the next test program's server may already
  // take that number, and that program's clients would reach the old one.
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::error_code ignored;
    if (!fbdir_.empty()) std::filesystem::remove_all(fbdir_, ignored);
    fbdir_.clear();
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
  // The screen as it is now; a null image when it cannot be read. Reads
  // the XWD file of a 32-bit, least significant byte first framebuffer.
  QImage screen() const {
    QFile file(QString::fromStdString(fbdir_ + "/Xvfb_screen0"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    auto field = [&](int index) -> quint32 {
      return bytes.size() >= (index + 1) * 4 ? qFromBigEndian<quint32>(bytes.constData() + index * 4) : 0;
    };
    const quint32 headerSize = field(0), byteOrder = field(7), bitsPerPixel = field(11);
    const quint32 width = field(4), height = field(5), bytesPerLine = field(12), colors = field(19);
    const qint64 start = qint64(headerSize) + qint64(colors) * 12;
    if (bitsPerPixel != 32 || byteOrder != 0 || start + qint64(bytesPerLine) * height > bytes.size()) return {};
    return QImage(reinterpret_cast<const uchar*>(bytes.constData() + start), int(width), int(height),
                  int(bytesPerLine), QImage::Format_RGB32)
        .copy();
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
  std::string fbdir_;
  pid_t pid_ = -1;
  QString name_;
};

}  // namespace tessal::app::testing
