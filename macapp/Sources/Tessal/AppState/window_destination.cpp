/*
 * Holds the table of the main window's eight sidebar destinations and maps between destinations,
 * their stored names and settings pages. destinationInfo indexes the table by enum value, so the
 * table order must equal the enum order. destinationNamed looks a stored name up. settingsPage and
 * destinationOf convert between the five settings destinations and SettingsPage.
 */
#include "AppState/window_destination.h"

namespace tessal::app {

// Each entry must sit at its enum's index, because destinationInfo reads by position, not by
// search.
const std::array<DestinationInfo, 8> kWindowDestinations{{
    {WindowDestination::overview, "overview", "Overview", "desktopcomputer"},
    {WindowDestination::apps, "apps", "Apps & Addresses", "shippingbox"},
    {WindowDestination::systemServices, "systemServices", "System Services", "cpu"},
    {WindowDestination::hosting, "hosting", "Hosting", "server.rack"},
    {WindowDestination::account, "account", "Account", "person.crop.circle"},
    {WindowDestination::updates, "updates", "Updates", "arrow.triangle.2.circlepath"},
    {WindowDestination::general, "general", "General", "gearshape"},
    {WindowDestination::diagnostics, "diagnostics", "Diagnostics", "stethoscope"},
}};

// A constant-time lookup that is correct only while the table order matches the WindowDestination
// order.
const DestinationInfo& destinationInfo(WindowDestination destination) {
  return kWindowDestinations[static_cast<size_t>(destination)];
}

// A linear search with an exact, case-sensitive match. An unknown name such as "developer" gives
// none.
std::optional<WindowDestination> destinationNamed(std::string_view rawValue) {
  for (const auto& info : kWindowDestinations) {
    if (info.rawValue == rawValue) return info.destination;
  }
  return std::nullopt;
}

// The default branch covers overview, apps and systemServices, which have no settings page.
std::optional<SettingsPage> settingsPage(WindowDestination destination) {
  switch (destination) {
    case WindowDestination::hosting: return SettingsPage::hosting;
    case WindowDestination::account: return SettingsPage::account;
    case WindowDestination::updates: return SettingsPage::updates;
    case WindowDestination::general: return SettingsPage::general;
    case WindowDestination::diagnostics: return SettingsPage::diagnostics;
    default: return std::nullopt;
  }
}

WindowDestination destinationOf(SettingsPage page) {
  switch (page) {
    case SettingsPage::hosting: return WindowDestination::hosting;
    case SettingsPage::account: return WindowDestination::account;
    case SettingsPage::updates: return WindowDestination::updates;
    case SettingsPage::general: return WindowDestination::general;
    case SettingsPage::diagnostics: return WindowDestination::diagnostics;
  }
  // Reached only for a value outside SettingsPage, since every named page returns above.
  return WindowDestination::overview;
}

}  // namespace tessal::app
