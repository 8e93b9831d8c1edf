#include "Platform/launch_at_login.h"

#include <string>
#include <string_view>
#include <system_error>

#include "common/atomic_file.h"
#include "common/lines.h"
#include "common/os_error.h"
#include "common/read_file.h"
#include "common/trim_space.h"

namespace tessal::app {

namespace fs = std::filesystem;

namespace {

// One Exec argument as the desktop entry format wants it: quoted when it
// holds a reserved character, with ", `, $ and \ escaped inside the quotes;
// then the string escape doubles every backslash, and % becomes %%.
std::string execArgument(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (arg.find_first_of(reserved) == std::string_view::npos) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else if (c == '%') {
      value += "%%";
    } else {
      value += c;
    }
  }
  return value;
}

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
  if (enabled == isEnabled()) return {};
  const auto file = entryFile();
  std::error_code ec;
  if (!enabled) {
    if (!fs::remove(file, ec) && ec) return fail(osError("remove", file.string(), ec.value()));
    return {};
  }
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(osError("mkdir", file.parent_path().string(), ec.value()));
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Tessal\nExec=" +
                            execArgument(program_.string()) + " --login-item\nTerminal=false\n";
  return writeFileAtomic(file, entry, 0644);
}

}  // namespace tessal::app
