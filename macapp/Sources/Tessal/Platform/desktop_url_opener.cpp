#include "Platform/desktop_url_opener.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>

#include "Platform/child_process.h"
#include "common/unique_fd.h"

namespace tessal::app {

namespace {

// The end of what xdg-open and the browser it started wrote; xdg-open's own
// reason is its last line.
constexpr off_t kSaidKept = 4096;

// The browser xdg-open starts may write to the file for as long as it runs,
// days after the app has gone: the file never holds more than this, and a
// write past it fails.
constexpr off_t kSaidBound = 64 * 1024;

constexpr int kBrowserEndedWithError = 4;  // xdg-open's "action failed"

// A file in memory of a fixed size that cannot grow; or /dev/null.
UniqueFd boundedOutputFile() {
  UniqueFd fd(::memfd_create("xdg-open output", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd && ::ftruncate(fd.get(), kSaidBound) == 0 && ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW) == 0) return fd;
  return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

QString tailOf(int fd) {
  // The writers share this descriptor's offset: it is how much they wrote.
  const off_t written = ::lseek(fd, 0, SEEK_CUR);
  if (written <= 0) return {};
  const off_t from = std::max<off_t>(0, written - kSaidKept);
  QByteArray said(static_cast<qsizetype>(written - from), '\0');
  const ssize_t got = ::pread(fd, said.data(), static_cast<size_t>(said.size()), from);
  said.truncate(got < 0 ? 0 : got);
  return QString::fromLocal8Bit(said).trimmed();
}

// xdg-open's own words say "xdg-open: …" and quote the address they name;
// everything else it passes on is a browser's.
QString failureCause(const QString& said, int status) {
  if (status == kBrowserEndedWithError) return QStringLiteral("xdg-open: the browser it started ended with an error");
  const QStringList lines = said.split('\n');
  const QString prefix = QStringLiteral("xdg-open: ");
  for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
    if (!line->startsWith(prefix)) continue;
    static const QRegularExpression quoted(QStringLiteral("'[^']*'"));
    return QString(line->trimmed()).replace(quoted, QStringLiteral("it"));
  }
  return QStringLiteral("xdg-open ended with status %1").arg(status);
}

// Said later, as a run's end would be.
void sayLater(QObject* context, const UrlOpener::Failed& failed, const QString& why) {
  if (failed) QTimer::singleShot(0, context, [failed, why] { failed(why); });
}

}  // namespace

DesktopUrlOpener::~DesktopUrlOpener() {
  for (auto& run : runs_) ChildProcess::leave(std::move(run));
}

void DesktopUrlOpener::open(const QUrl& url, Failed failed) {
  const QString address = url.toString(QUrl::FullyEncoded);
  const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (program.isEmpty()) {
    qWarning("opening a page: no xdg-open on PATH");
    sayLater(this, failed, QStringLiteral("xdg-open was not found"));
    return;
  }
  // A file in memory holds what they write: a pipe would break the browser
  // once the app has gone, and nothing here has to read while they run.
  auto said = std::make_shared<UniqueFd>(boundedOutputFile());
  ChildSpec spec{.executable = program.toStdString(), .arguments = {address.toStdString()}};
  spec.output = said->get();
  spec.ownSession = true;
  auto run = ChildProcess::launch(spec, [this, said, address, failed](ChildProcess& ended, int status) {
    this->ended(ended, said->get(), address, failed, status);
  });
  if (!run) {
    qWarning().noquote() << "opening a page:" << QString::fromStdString(run.error().message());
    sayLater(this, failed,
             QStringLiteral("xdg-open could not be started: %1").arg(QString::fromStdString(run.error().message())));
    return;
  }
  runs_.push_back(std::move(*run));
}

void DesktopUrlOpener::ended(ChildProcess& run, int fd, const QString& address, const Failed& failed, int status) {
  if (status != 0) {
    const QString said = tailOf(fd);
    const QString cause = failureCause(said, status);
    qWarning().noquote() << QStringLiteral("opening a page: %1 (status %2); what xdg-open and the browser wrote:\n%3")
                                .arg(cause)
                                .arg(status)
                                .arg(QString(said).replace(address, QStringLiteral("<address>")));
    if (failed) failed(cause);
  }
  std::erase_if(runs_, [&](const auto& held) { return held.get() == &run; });
}

}  // namespace tessal::app
