#pragma once
// Whether the machine draws its power from AC now, from the power supplies
// the kernel lists (/sys/class/power_supply). Doubt counts as AC, so the
// keep-awake hold is taken rather than dropped when the source cannot be
// told:
//   - an AC-type supply ("Mains", "USB…") reporting online=1: AC;
//   - else battery when a system battery (not a device's, scope "Device")
//     reports "Discharging", or an AC-type supply reports online=0 while a
//     system battery exists;
//   - else (no supplies, unreadable ones, a desktop, a UPS): AC.
// Any thread; a few small reads.

#include <filesystem>

namespace tessal::app {

bool isOnACPower(const std::filesystem::path& supplies = "/sys/class/power_supply");

}  // namespace tessal::app
