/*
 * Works out where the app's files live. Each folder or file is a fixed relative path joined to the
 * home folder or the bundle folder held by Places. The desktop folder is the one exception:
 * xdgUserDir may take it from the user's user-dirs file. fromSystem fills the roots from the
 * environment, the password database and /proc/self/exe, and ensureAppFolder passes the app folder
 * to makePrivateFolder before returning its path.
 */
#include "Core/places.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "Core/private_folder.h"

namespace tessal::app {

namespace {

std::filesystem::path homeFolder() {
  // An empty HOME counts as unset, so the lookup falls through to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  // With neither source available, the root folder still keeps every derived path absolute.
  return "/";
}

}  // namespace

// The file's lines are shell assignments, NAME="$HOME/path" or
// NAME="/absolute/path"; anything else (a relative path, the home folder
// itself, which xdg-user-dirs uses for "disabled") names nothing.
std::optional<std::filesystem::path> xdgUserDir(const std::filesystem::path& file, std::string_view name,
                                                const std::filesystem::path& home) {
  std::ifstream in(file);
  std::optional<std::filesystem::path> found;
  for (std::string line; std::getline(in, line);) {
    // The size check asks for at least an equals sign and two quotes after the name. The character
    // test rejects a longer name that shares the prefix, such as XDG_DESKTOP_DIRX.
    if (!line.starts_with(name) || line.size() < name.size() + 3 || line[name.size()] != '=') continue;
    std::string value = line.substr(name.size() + 1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::filesystem::path path;
    if (value.starts_with("$HOME/")) {
      // Drops the six characters of "$HOME/", so "$HOME/Schreibtisch" becomes home /
      // "Schreibtisch".
      path = home / value.substr(6);
    } else if (value.starts_with("/")) {
      path = value;
    } else {
      continue;
    }
    path = path.lexically_normal();
    // "$HOME/" normalizes to the home folder with a trailing slash, which has no filename and is
    // skipped. Each later match replaces an earlier one, so the last valid line wins.
    if (path.has_filename() && path != home.lexically_normal() && value.find("..") == std::string::npos) found = path;
  }
  return found;
}

Places::Places(std::filesystem::path home, std::filesystem::path bundle, std::filesystem::path runtime)
    : home_(std::move(home)), bundle_(std::move(bundle)), runtime_(std::move(runtime)) {}

Places Places::fromSystem() {
  std::error_code ec;
  // When the link cannot be read, the bundle stays empty and the bundle paths come out relative,
  // like "Contents/Resources".
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Contents/MacOS/Tessal -> the bundle three levels up.
  auto bundle = ec ? std::filesystem::path() : exe.parent_path().parent_path().parent_path();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return Places(homeFolder(), bundle, runtime != nullptr ? runtime : "");
}

std::filesystem::path Places::appFolder() const { return home_ / "Library/Application Support/tessalapp.macapp"; }
std::filesystem::path Places::agentDataFolder() const { return home_ / "Library/Application Support/tessal"; }
std::filesystem::path Places::launchAgentsFolder() const { return home_ / "Library/LaunchAgents"; }
std::filesystem::path Places::logsFolder() const { return home_ / "Library/Logs/tessal"; }
std::filesystem::path Places::desktopFolder() const {
  if (auto named = xdgUserDir(home_ / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR", home_)) return *named;
  return home_ / "Desktop";
}
std::filesystem::path Places::appLogFile() const { return appFolder() / "app.log"; }
std::filesystem::path Places::preferencesFile() const { return home_ / "Library/Preferences/tessalapp.macapp.json"; }
std::filesystem::path Places::keychainsFolder() const { return home_ / "Library/Keychains"; }
std::filesystem::path Places::userConfigFile() const { return home_ / ".config/tessal-macapp/config.json"; }
std::filesystem::path Places::bundleResources() const { return bundle_ / "Contents/Resources"; }
std::filesystem::path Places::bundleHelpers() const { return bundle_ / "Contents/Helpers"; }

Result<std::filesystem::path> Places::ensureAppFolder() const {
  auto folder = appFolder();
  if (auto ok = makePrivateFolder(folder); !ok) return std::unexpected(ok.error());
  return folder;
}

}  // namespace tessal::app
