#include "Platform/file_reveal.h"

#include <fcntl.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDebug>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>
#include <cstdlib>

#include "Platform/child_process.h"
#include "common/unique_fd.h"

namespace tessal::app {

namespace {

const QString kFileManager = QStringLiteral("org.freedesktop.FileManager1");

bool displayPresent() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
  }
  return false;
}

bool fileManagerOn(const QDBusConnection& bus) {
  if (!bus.isConnected() || bus.interface() == nullptr) return false;
  auto registered = bus.interface()->isServiceRegistered(kFileManager);
  return registered.isValid() && registered.value();
}

// xdg-open on the folder, run as the page opener runs a browser: in a
// session of its own, with no descriptor of the app's but its standard
// three (all on /dev/null), never waited for, and left running when the app
// ends: the file manager it starts may stay open for hours. Main thread
// only: the child's end is watched there.
void openFolder(const std::filesystem::path& folder) {
  const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (program.isEmpty()) {
    qWarning().noquote() << "showing a file: xdg-open was not found";
    return;
  }
  UniqueFd discard(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ChildSpec spec{.executable = program.toStdString(), .arguments = {folder.string()}};
  spec.output = discard.get();
  spec.ownSession = true;
  auto run = ChildProcess::launch(spec, {});
  if (!run) {
    qWarning().noquote() << "showing a file:" << QString::fromStdString(run.error().message());
    return;
  }
  ChildProcess::leave(std::move(*run));
}

}  // namespace

RevealWay revealThrough(const std::filesystem::path& file, const QDBusConnection& bus, bool hasDisplay,
                        const std::function<void(const std::filesystem::path& folder)>& openFolder) {
  if (fileManagerOn(bus)) {
    auto call = QDBusMessage::createMethodCall(kFileManager, QStringLiteral("/org/freedesktop/FileManager1"),
                                               kFileManager, QStringLiteral("ShowItems"));
    // URIs go out percent-encoded (a space or "#" in the name survives).
    call << QStringList{QString::fromUtf8(QUrl::fromLocalFile(QString::fromStdString(file.string())).toEncoded())}
         << QString();
    QDBusConnection(bus).send(call);
    return RevealWay::fileManager;
  }
  if (!hasDisplay) return RevealWay::none;
  openFolder(file.parent_path());
  return RevealWay::openFolder;
}

void revealInFileManager(const std::filesystem::path& file) {
  (void)revealThrough(file, QDBusConnection::sessionBus(), displayPresent(), [](const std::filesystem::path& folder) {
    // The log export asks from a worker thread.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [folder] { openFolder(folder); });
  });
}

}  // namespace tessal::app
