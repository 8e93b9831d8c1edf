#include "Core/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QString>
#include <QtGlobal>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <mutex>

#include "common/os_error.h"

namespace tessal::app {

namespace {

// All under the mutex.
int appLogFd = -1;
// Counts bytes this process wrote since the file was opened or last rotated, not the size read
// from disk.
std::filesystem::path appLogPath;
std::uintmax_t appLogSize = 0;
std::uintmax_t appLogBound = appLogLimit;
std::mutex appLogMutex;
QtMessageHandler messagesBefore = nullptr;

const char* levelName(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return "debug";
    case QtInfoMsg: return "info";
    case QtWarningMsg: return "warning";
    case QtCriticalMsg: return "critical";
    case QtFatalMsg: return "fatal";
  }
  return "info";
}

// O_TRUNC empties a file from the last run, O_NOFOLLOW refuses a symbolic link at the path, and
// O_APPEND keeps each write at the end.
Result<int> openAppLog(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(osError("open", file.string(), errno));
  // A file left by an older build may be readable by others.
  (void)::fchmod(fd, 0600);
  return fd;
}

// The full file becomes the older one and a new one starts; where that
// fails, the file written is emptied instead, so the bound still holds.
void rotateAppLog() {
  std::error_code ec;
  std::filesystem::rename(appLogPath, olderAppLog(appLogPath), ec);
  if (!ec) {
    if (auto fd = openAppLog(appLogPath)) {
      ::close(appLogFd);
      appLogFd = *fd;
      appLogSize = 0;
      return;
    }
  }
  // If even truncation fails, appLogSize stays as it was, so the next line tries to rotate again.
  if (::ftruncate(appLogFd, 0) == 0) appLogSize = 0;
}

void writeAppLogLine(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QByteArray line = (QDateTime::currentDateTime().toString(Qt::ISODate) + u' ' + QLatin1String(levelName(type)) +
                           QStringLiteral(": ") + message + u'\n')
                              .toUtf8();
  {
    std::lock_guard lock(appLogMutex);
    if (appLogSize > 0 && appLogSize + static_cast<std::uintmax_t>(line.size()) > appLogBound) rotateAppLog();
    for (qsizetype done = 0; done < line.size();) {
      ssize_t n = ::write(appLogFd, line.constData() + done, static_cast<size_t>(line.size() - done));
      // A write cut short by a signal is retried from the same offset.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a full disk loses the line, never the app
      done += n;
      // Adds the bytes actually written, so a partial write still leaves the count matching the
      // file.
      appLogSize += static_cast<std::uintmax_t>(n);
    }
  }
  // Called after the lock is released, so the previous handler never runs while appLogMutex is
  // held.
  if (messagesBefore != nullptr) {
    messagesBefore(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  }
}

}  // namespace

std::filesystem::path olderAppLog(const std::filesystem::path& file) {
  auto older = file;
  older += ".1";
  return older;
}

Result<void> startAppLog(const std::filesystem::path& file, std::uintmax_t limit) {
  auto fd = openAppLog(file);
  if (!fd) return fail(fd.error());
  std::error_code ec;
  // Removes the last run's older file so only this run's lines are kept; a failure is left in ec
  // and ignored.
  std::filesystem::remove(olderAppLog(file), ec);
  std::lock_guard lock(appLogMutex);
  // A second start closes the descriptor of the first before taking the new one.
  if (appLogFd >= 0) ::close(appLogFd);
  appLogFd = *fd;
  appLogPath = file;
  appLogSize = 0;
  appLogBound = limit;
  QtMessageHandler previous = qInstallMessageHandler(writeAppLogLine);
  // On a second start the previous handler is writeAppLogLine itself; keeping it would make each
  // message call itself without end, so the first saved handler stays.
  if (previous != writeAppLogLine) messagesBefore = previous;
  return {};
}

}  // namespace tessal::app
