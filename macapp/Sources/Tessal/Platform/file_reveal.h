#pragma once
// Shows a file to the user: the desktop's file manager selects it when the
// session bus offers one (org.freedesktop.FileManager1), else the folder
// opens with the desktop's default handler (xdg-open, run detached like a
// browser the app starts: its own session, no descriptor of the app's but
// the standard three); without a display nothing happens. Never waits for
// the file manager.

#include <QDBusConnection>
#include <filesystem>
#include <functional>

namespace tessal::app {

enum class RevealWay { fileManager, openFolder, none };

// The session bus, DISPLAY or WAYLAND_DISPLAY, and xdg-open. From any
// thread; xdg-open is started from the main thread's event loop.
void revealInFileManager(const std::filesystem::path& file);

// The choice with its inputs given; says which way it took.
RevealWay revealThrough(const std::filesystem::path& file, const QDBusConnection& bus, bool hasDisplay,
                        const std::function<void(const std::filesystem::path& folder)>& openFolder);

}  // namespace tessal::app
