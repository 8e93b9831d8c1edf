/*
 * Turns an autostart desktop entry in the user's home on or off and reports its state. An entry
 * counts as on when its file can be read and no line sets Hidden to true. setEnabled compares with
 * isEnabled first, so a matching state leaves the file untouched, and a hidden file is replaced
 * only when enabling. New entries are written through an atomic replace.
 */
#include "Platform/launch_at_login.h"

#include <string>
#include <string_view>
#include <system_error>

#include "Platform/desktop_exec.h"
#include "common/atomic_file.h"
#include "common/lines.h"
#include "common/os_error.h"
#include "common/read_file.h"
#include "common/trim_space.h"

namespace tessal::app {

namespace fs = std::filesystem;

namespace {

// Checks each line, in any section, whose trimmed key and value are Hidden and true, so "Hidden =
// true" counts too.
bool marksHidden(std::string_view content) {
  Lines lines(content);
  for (std::string_view line; lines.next(line);) {
    const auto eq = line.find('=');
    if (eq != std::string_view::npos && trimSpace(line.substr(0, eq)) == "Hidden" &&
        trimSpace(line.substr(eq + 1)) == "true") {
      return true;
    }
  }
  return false;
}

}  // namespace

LaunchAtLogin::LaunchAtLogin(const Places& places, fs::path program)
    : home_(places.home()), program_(std::move(program)) {}

fs::path LaunchAtLogin::entryFile() const { return home_ / ".config/autostart/tessal.desktop"; }

bool LaunchAtLogin::isEnabled() const {
  const auto content = readFile(entryFile());
  return content && !marksHidden(*content);
}

Status LaunchAtLogin::setEnabled(bool enabled) {
  // Skipping here keeps the file's inode and time when enabling again, and leaves a hidden user
  // file in place when disabling.
  if (enabled == isEnabled()) return {};
  const auto file = entryFile();
  std::error_code ec;
  if (!enabled) {
    // remove returning false with no error means the file was already gone, which is not a
    // failure.
    if (!fs::remove(file, ec) && ec) return fail(osError("remove", file.string(), ec.value()));
    return {};
  }
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(osError("mkdir", file.parent_path().string(), ec.value()));
  // desktopExecValue quotes the program path for the Exec key, and --login-item follows it as its
  // argument.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Tessal\nExec=" +
                            desktopExecValue(program_.string(), {"--login-item"}) + "\nTerminal=false\n";
  return writeFileAtomic(file, entry, 0644);
}

}  // namespace tessal::app
