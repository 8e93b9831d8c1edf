#include "Platform/desktop_url_opener.h"

#include <QProcess>
#include <memory>

namespace tessal::app {

namespace {

// The end of what xdg-open and a browser it runs write: its last line is
// the reason of a failure.
constexpr qsizetype kOpenerSaidKept = 2048;

QString openerFailure(const QByteArray& said, int status) {
  const QString last = QString::fromLocal8Bit(said).trimmed().section('\n', -1).trimmed();
  if (!last.isEmpty()) return last;
  return QStringLiteral("xdg-open ended with status %1").arg(status);
}

}  // namespace

void DesktopUrlOpener::open(const QUrl& url, Failed failed) {
  auto* run = new QProcess(this);
  auto said = std::make_shared<QByteArray>();
  run->setProgram(QStringLiteral("xdg-open"));
  run->setArguments({url.toString(QUrl::FullyEncoded)});
  run->setStandardOutputFile(QProcess::nullDevice());
  connect(run, &QProcess::readyReadStandardError, run, [run, said] {
    said->append(run->readAllStandardError());
    if (said->size() > kOpenerSaidKept) said->remove(0, said->size() - kOpenerSaidKept);
  });
  connect(run, &QProcess::errorOccurred, run, [run, failed](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    if (failed) failed(QStringLiteral("xdg-open could not be started (%1)").arg(run->errorString()));
    run->deleteLater();
  });
  connect(run, &QProcess::finished, run, [run, said, failed](int status, QProcess::ExitStatus how) {
    said->append(run->readAllStandardError());
    if ((status != 0 || how != QProcess::NormalExit) && failed) failed(openerFailure(*said, status));
    run->deleteLater();
  });
  run->start();
}

}  // namespace tessal::app
