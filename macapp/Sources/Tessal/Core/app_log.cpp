#include "Core/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QString>
#include <QtGlobal>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/os_error.h"

namespace tessal::app {

namespace {

int appLogFd = -1;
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

void writeAppLogLine(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QByteArray line = (QDateTime::currentDateTime().toString(Qt::ISODate) + u' ' + QLatin1String(levelName(type)) +
                           QStringLiteral(": ") + message + u'\n')
                              .toUtf8();
  {
    std::lock_guard lock(appLogMutex);
    for (qsizetype done = 0; done < line.size();) {
      ssize_t n = ::write(appLogFd, line.constData() + done, static_cast<size_t>(line.size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a full disk loses the line, never the app
      done += n;
    }
  }
  if (messagesBefore != nullptr) {
    messagesBefore(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  }
}

}  // namespace

Result<void> startAppLog(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(osError("open", file.string(), errno));
  // A file left by an older build may be readable by others.
  (void)::fchmod(fd, 0600);
  std::lock_guard lock(appLogMutex);
  if (appLogFd >= 0) ::close(appLogFd);
  appLogFd = fd;
  QtMessageHandler previous = qInstallMessageHandler(writeAppLogLine);
  if (previous != writeAppLogLine) messagesBefore = previous;
  return {};
}

}  // namespace tessal::app
