#include "Platform/file_reveal.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QStringList>
#include <QUrl>
#include <cstdlib>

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
    QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(folder.string())});
  });
}

}  // namespace tessal::app
