/*
 * Derives what the tray shows from a TraySnapshot taken off AppState at one moment; the label,
 * tint, dimming, tooltip and pill tone are pure functions of it. PopoverAnnouncer holds the only
 * state here, three flags that let the popover open by itself once for signed out and once on
 * becoming set up.
 */
#include "AppState/menu_bar_status.h"

#include "AppState/app_state.h"

namespace tessal::app {

TraySnapshot traySnapshot(const AppState& app) {
  return {.status = app.status(),
          .actAsDevice = app.actAsDevice(),
          .runState = app.runState(),
          .isSetUp = app.isSetUp(),
          .menuBarStatus = app.menuBarStatus(),
          .storagePressure = app.storagePressure(),
          .verdict = app.hostingVerdict(),
          .hasDanglingPorts = !app.danglingLocalPorts().empty()};
}

std::string statusLabel(const TraySnapshot& s) {
  switch (s.status) {
    case AuthStatus::unknown: return "Starting";
    case AuthStatus::signedOut: return "Signed out";
    case AuthStatus::signedIn: return s.isSetUp ? s.verdict.title : "Setting up";
  }
  // Reached only for an AuthStatus value outside the cases above.
  return "Starting";
}

std::optional<TrayTint> iconTint(const TraySnapshot& s) {
  // Unknown, signed out, or not hosting as a device: never tinted, whatever the hosting status
  // says.
  if (s.status != AuthStatus::signedIn || !s.actAsDevice) return std::nullopt;
  switch (s.menuBarStatus) {
    case MenuBarStatus::attention: return TrayTint::danger;
    case MenuBarStatus::starting: return TrayTint::warning;
    case MenuBarStatus::running:
      // High pressure alone does not tint; almost full does.
      if (s.storagePressure == StoragePressure::critical || s.hasDanglingPorts) return TrayTint::warning;
      return std::nullopt;
    case MenuBarStatus::paused:
    case MenuBarStatus::inactive: return std::nullopt;
  }
  return std::nullopt;
}

bool isDimmed(const TraySnapshot& s) {
  return s.status != AuthStatus::signedIn || !s.actAsDevice || s.runState == RunState::paused ||
         s.menuBarStatus == MenuBarStatus::paused;
}

std::string trayTooltip(const TraySnapshot& s) {
  // A verdict titled X with critical storage gives "Tessal — X · storage almost full".
  std::string text = "Tessal \u2014 " + statusLabel(s);
  if (s.storagePressure == StoragePressure::critical) text += " \u00b7 storage almost full";
  return text;
}

HeaderPillTone headerPillTone(const TraySnapshot& s) {
  if (s.status != AuthStatus::signedIn) return HeaderPillTone::inert;
  switch (s.verdict.tone) {
    case VerdictTone::neutral: return HeaderPillTone::inert;
    case VerdictTone::good: return HeaderPillTone::signal;
    case VerdictTone::warning: return HeaderPillTone::mist;
    case VerdictTone::bad: return HeaderPillTone::danger;
  }
  return HeaderPillTone::inert;
}

bool PopoverAnnouncer::shouldOpen(AuthStatus status, bool isSetUp) {
  if (status == AuthStatus::signedOut && !announcedSignedOut_) {
    announcedSignedOut_ = true;
    return true;  // wasSetUp is left as it was on this path
  }
  // Needs a change: not set up at the last call, set up now. A computer set up at construction
  // announces only after a call has seen it not set up, and announcedReady_ allows this once.
  if (isSetUp && !wasSetUp_ && !announcedReady_) {
    announcedReady_ = true;
    wasSetUp_ = true;
    return true;
  }
  // Records the latest value so the next call can tell a new change.
  wasSetUp_ = isSetUp;
  return false;
}

}  // namespace tessal::app
