#pragma once
// What the interface says about hosting, derived from AppState's published
// state on every read: the verdict, the tray's status, the broken parts a
// repair restarts, the data disk's fill level, traffic figures and domain
// groupings. The kinds here; AppState's members compute them.

#include <string>

namespace tessal::app {

enum class MenuBarStatus { attention, paused, starting, running, inactive };
enum class StoragePressure { none, ok, high, critical };
// The verdict's colour, as the kit's badges name their tones.
enum class VerdictTone { neutral, good, warning, bad };

struct HostingVerdict {
  std::string title;
  std::string detail;
  VerdictTone tone = VerdictTone::neutral;
  bool operator==(const HostingVerdict&) const = default;
};

// A domain served by a process on this computer's port.
struct ReverseProxy {
  std::string domain;
  int port = 0;
  bool operator==(const ReverseProxy&) const = default;
};

}  // namespace tessal::app
