#include "Platform/desktop_url_opener.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>

#include "Platform/browser_commands.h"
#include "common/unique_fd.h"

namespace tessal::app {

namespace {

// The end of what a command wrote that the log keeps; xdg-open's own reason
// is its last line.
constexpr qsizetype kSaidKept = 4096;

// A browser may write to the file for as long as it runs, days after the
// app has gone: the file never holds more than this, and a write past it
// fails.
constexpr off_t kSaidBound = 64 * 1024;

// xdg-open's "action failed": the desktop's opener (gio open, kde-open,
// exo-open, pcmanfm and others) failed, or the browser it started did, which
// is also the handler xdg-open runs itself in its generic mode.
constexpr int kActionFailed = 4;

const QString kAddressMark = QStringLiteral("<address>");

// A file in memory of a fixed size that cannot grow; or /dev/null.
UniqueFd boundedOutputFile() {
  UniqueFd fd(::memfd_create("browser output", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd && ::ftruncate(fd.get(), kSaidBound) == 0 && ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW) == 0) return fd;
  return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

// What was written, the address taken out of all of it before the cut to
// its end, so that no cut leaves a part of the address (its state) behind.
QString saidWithoutAddress(int fd, const QString& address) {
  // The writers share this descriptor's offset: it is how much they wrote.
  const off_t written = std::min(::lseek(fd, 0, SEEK_CUR), kSaidBound);
  if (written <= 0) return {};
  QByteArray bytes(static_cast<qsizetype>(written), '\0');
  const ssize_t got = ::pread(fd, bytes.data(), static_cast<size_t>(bytes.size()), 0);
  bytes.truncate(got < 0 ? 0 : got);
  QString said = QString::fromLocal8Bit(bytes).replace(address, kAddressMark);
  // The write that reached the bound may have stopped inside the address.
  if (written == kSaidBound) {
    for (qsizetype part = std::min(address.size() - 1, said.size()); part > 0; --part) {
      if (!said.endsWith(QStringView(address).left(part))) continue;
      said.chop(part);
      said += kAddressMark;
      break;
    }
  }
  return said.right(kSaidKept).trimmed();
}

// xdg-open's own words say "xdg-open: …" and quote the address they name;
// everything else it passes on is a browser's.
QString xdgOpenCause(const QString& said, int status) {
  if (status == kActionFailed) {
    QString cause = QStringLiteral("xdg-open: the desktop's opener, or the browser it started, could not open it");
    // As root Firefox ESR runs, but Chromium and Chrome refuse to start with
    // their sandbox, and the desktop's entries start them with it.
    if (::geteuid() == 0) {
      cause += QStringLiteral(
          "; as root, Chromium and Chrome start only without their sandbox, so open the address as a normal user");
    }
    return cause;
  }
  const QStringList lines = said.split('\n');
  const QString prefix = QStringLiteral("xdg-open: ");
  for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
    if (!line->startsWith(prefix)) continue;
    static const QRegularExpression quoted(QStringLiteral("'[^']*'"));
    return QString(line->trimmed()).replace(quoted, QStringLiteral("it"));
  }
  return QStringLiteral("xdg-open ended with status %1").arg(status);
}

// A name that holds a slash runs as given, from the current folder where it
// is relative, as a shell, xdg-open and Python's webbrowser run it: only a
// bare name is looked up on PATH.
QString programOf(const QString& name) {
  if (!name.contains(u'/')) return QStandardPaths::findExecutable(name);
  const QFileInfo given(name);
  return given.isFile() && given.isExecutable() ? given.absoluteFilePath() : QString();
}

QString notFoundCause(const QString& name, bool fromBrowserVariable) {
  if (fromBrowserVariable) return QStringLiteral("%1, named in BROWSER, was not found").arg(name);
  return QStringLiteral(
      "xdg-open was not found; an administrator installs it by running this as root: apt-get install xdg-utils");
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
  auto opening = std::make_shared<Opening>();
  opening->address = url.toString(QUrl::FullyEncoded);
  opening->failed = std::move(failed);
  const std::string address = opening->address.toStdString();
  opening->commands = browserCommands(qEnvironmentVariable("BROWSER").toStdString(), address);
  opening->fromBrowserVariable = !opening->commands.empty();
  if (!opening->fromBrowserVariable) opening->commands.push_back({"xdg-open", address});
  tryNext(opening);
}

void DesktopUrlOpener::tryNext(const std::shared_ptr<Opening>& opening) {
  while (opening->next < opening->commands.size()) {
    const auto& words = opening->commands[opening->next++];
    const QString name = QString::fromStdString(words.front());
    const QString program = programOf(name);
    if (program.isEmpty()) {
      qWarning().noquote() << "opening a page:" << name << "was not found";
      opening->causes << notFoundCause(name, opening->fromBrowserVariable);
      continue;
    }
    // A file in memory holds what it writes: a pipe would break the browser
    // once the app has gone, and nothing here has to read while it runs.
    auto said = std::make_shared<UniqueFd>(boundedOutputFile());
    ChildSpec spec{.executable = program.toStdString(), .arguments = {words.begin() + 1, words.end()}};
    spec.output = said->get();
    spec.ownSession = true;
    auto run = ChildProcess::launch(spec, [this, said, opening, name](ChildProcess& ended, int status) {
      this->ended(ended, opening, name, said->get(), status);
    });
    if (run) {
      runs_.push_back(std::move(*run));
      return;
    }
    const QString why = QString::fromStdString(run.error().message());
    qWarning().noquote() << "opening a page:" << why;
    opening->causes << QStringLiteral("%1 could not be started: %2").arg(name, why);
  }
  sayLater(this, opening->failed, opening->causes.join(QStringLiteral("; ")));
}

void DesktopUrlOpener::ended(ChildProcess& run, const std::shared_ptr<Opening>& opening, const QString& name, int fd,
                             int status) {
  std::erase_if(runs_, [&](const auto& held) { return held.get() == &run; });
  if (status == 0) return;
  const QString said = saidWithoutAddress(fd, opening->address);
  const QString cause = opening->fromBrowserVariable
                            ? QStringLiteral("%1, named in BROWSER, ended with status %2").arg(name).arg(status)
                            : xdgOpenCause(said, status);
  qWarning().noquote() << QStringLiteral("opening a page: %1 ended with status %2; what it wrote:\n%3")
                                .arg(name)
                                .arg(status)
                                .arg(said);
  opening->causes << cause;
  tryNext(opening);
}

}  // namespace tessal::app
