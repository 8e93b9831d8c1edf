#pragma once
// What the tray icon says at a glance, as pure rules over a snapshot of
// AppState: the label (also the popover's header word), the tint, the
// dimming, the tooltip, the header pill's tone and the two moments at which
// the popover opens by itself.

#include <optional>
#include <string>

#include "AppState/app_state_types.h"
#include "AppState/derived_status.h"

namespace tessal::app {

// The part of AppState the tray reads, taken at one moment.
struct TraySnapshot {
  AuthStatus status = AuthStatus::unknown;
  bool actAsDevice = false;
  RunState runState = RunState::idle;
  bool isSetUp = false;
  MenuBarStatus menuBarStatus = MenuBarStatus::inactive;
  StoragePressure storagePressure = StoragePressure::none;
  HostingVerdict verdict;
  bool hasDanglingPorts = false;
};

class AppState;
TraySnapshot traySnapshot(const AppState& app);

enum class TrayTint { warning, danger };
// In the order of the kit's PillTone, so the value passes to QML as it is.
enum class HeaderPillTone { signal, mist, inert, danger };

// "Starting", "Signed out", "Setting up" or the verdict's title.
std::string statusLabel(const TraySnapshot& s);
// None: the icon is drawn in its plain ink.
std::optional<TrayTint> iconTint(const TraySnapshot& s);
bool isDimmed(const TraySnapshot& s);
// "Tessal — <label>", and a note when the storage is almost full.
std::string trayTooltip(const TraySnapshot& s);
HeaderPillTone headerPillTone(const TraySnapshot& s);

// Opens the popover by itself at most once a run for "signed out" and at
// most once for a computer that becomes set up while the app runs (one set
// up at launch does not count).
class PopoverAnnouncer {
 public:
  explicit PopoverAnnouncer(bool isSetUpAtStart) : wasSetUp_(isSetUpAtStart) {}
  // Called after every change; true when the popover is to open now.
  bool shouldOpen(AuthStatus status, bool isSetUp);

 private:
  bool announcedSignedOut_ = false;
  bool announcedReady_ = false;
  bool wasSetUp_;
};

}  // namespace tessal::app
