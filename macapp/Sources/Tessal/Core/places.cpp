#include "Core/places.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "Core/private_folder.h"

namespace tessal::app {

namespace {

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

}  // namespace

Places::Places(std::filesystem::path home, std::filesystem::path bundle, std::filesystem::path runtime)
    : home_(std::move(home)), bundle_(std::move(bundle)), runtime_(std::move(runtime)) {}

Places Places::fromSystem() {
  std::error_code ec;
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
std::filesystem::path Places::desktopFolder() const { return home_ / "Desktop"; }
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
