#pragma once
// The app's own login item: an XDG autostart entry,
// "~/.config/autostart/tessal.desktop", that starts the bundle's program
// with --login-item (so that launch opens no window). The desktop skips an
// entry marked Hidden=true, so such a file counts as off.

#include <filesystem>

#include "Core/places.h"
#include "common/error.h"

namespace tessal::app {

class LaunchAtLogin {
 public:
  // program: the bundle's Tessal, as the running process sees itself.
  LaunchAtLogin(const Places& places, std::filesystem::path program);

  std::filesystem::path entryFile() const;
  bool isEnabled() const;

  // Writes or removes the entry; nothing happens when it is already so.
  // Errors: "mkdir|open|write|fsync|rename|remove <path>: <reason>".
  [[nodiscard]] Status setEnabled(bool enabled);

 private:
  std::filesystem::path home_;
  std::filesystem::path program_;
};

}  // namespace tessal::app
