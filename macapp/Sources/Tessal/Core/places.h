#pragma once
// Every place the app reads or writes, computed in one spot so the app and
// the agent agree: folders under the home folder named as on a Mac, and the
// app bundle (…/Tessal.app, around the running executable).

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace tessal::app {

class Places {
 public:
  // home: the user's home folder; bundle: the "Tessal.app" folder;
  // runtime: the user's runtime folder, empty when there is none.
  Places(std::filesystem::path home, std::filesystem::path bundle, std::filesystem::path runtime = {});

  // HOME (else the password database), the bundle around /proc/self/exe
  // (…/Tessal.app/Contents/MacOS/Tessal) and XDG_RUNTIME_DIR.
  static Places fromSystem();

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& bundle() const { return bundle_; }
  const std::filesystem::path& runtime() const { return runtime_; }

  // "Library/Application Support/tessalapp.macapp": session, enrolment,
  // agent.yml, logs of the child processes.
  std::filesystem::path appFolder() const;
  // "Library/Application Support/tessal": the agent's data (made by the
  // agent or by key pinning, never here).
  std::filesystem::path agentDataFolder() const;
  std::filesystem::path launchAgentsFolder() const;
  std::filesystem::path logsFolder() const;
  // The desktop folder the user's XDG user-dirs name (XDG_DESKTOP_DIR in
  // ".config/user-dirs.dirs"; a localized "Schreibtisch" is honoured), else
  // "Desktop" in the home folder.
  std::filesystem::path desktopFolder() const;
  // The app's own messages, emptied at each start ("app.log" in the app folder).
  std::filesystem::path appLogFile() const;
  // The user defaults and the keychain stand-ins.
  std::filesystem::path preferencesFile() const;
  std::filesystem::path keychainsFolder() const;
  // The per-user configuration file, at this literal place.
  std::filesystem::path userConfigFile() const;

  std::filesystem::path bundleResources() const;
  std::filesystem::path bundleHelpers() const;

  // Creates the app folder with mode 0700 when missing (it holds tokens and
  // agent.yml). Errors: "mkdir <path>: <reason>".
  [[nodiscard]] Result<std::filesystem::path> ensureAppFolder() const;

 private:
  std::filesystem::path home_;
  std::filesystem::path bundle_;
  std::filesystem::path runtime_;
};

// The folder NAME names in an XDG user-dirs file, or none.
std::optional<std::filesystem::path> xdgUserDir(const std::filesystem::path& file, std::string_view name,
                                                const std::filesystem::path& home);

}  // namespace tessal::app
