/*
 * Decides whether the machine is on AC by reading the type, online, scope and status files of each
 * supply folder in one pass. It returns as soon as an AC-type supply is online, and otherwise
 * weighs what it saw of system batteries and offline AC supplies.
 */
#include "Platform/power_source.h"

#include <string>

#include "common/read_file.h"
#include "common/trim_space.h"

namespace tessal::app {

namespace {

namespace fs = std::filesystem;

std::string attribute(const fs::path& supply, const char* name) {
  auto text = readFile(supply / name);
  // A missing or unreadable file reads as an empty string, which matches no type or status.
  return text ? std::string(trimSpace(*text)) : std::string();
}

}  // namespace

bool isOnACPower(const fs::path& supplies) {
  std::error_code ec;
  fs::directory_iterator entries(supplies, ec);
  // An unreadable supplies folder counts as AC.
  if (ec) return true;
  bool acOffline = false;
  bool systemBattery = false;
  bool discharging = false;
  for (const auto& entry : entries) {
    const auto& supply = entry.path();
    auto type = attribute(supply, "type");
    if (type == "Mains" || type.starts_with("USB")) {
      auto online = attribute(supply, "online");
      // One online AC-type supply settles it, whatever order the entries come in.
      if (online == "1") return true;
      if (online == "0") acOffline = true;
    } else if (type == "Battery" && attribute(supply, "scope") != "Device") {
      systemBattery = true;
      if (attribute(supply, "status") == "Discharging") discharging = true;
    }
  }
  // For example, mains with online=0 and no battery gives true: acOffline matters only alongside a
  // system battery.
  return !(systemBattery && (discharging || acOffline));
}

}  // namespace tessal::app
