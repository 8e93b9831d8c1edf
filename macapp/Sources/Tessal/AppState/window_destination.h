#pragma once
// The main window's pages: the eight destinations of its sidebar, in
// order, with their titles and icons, and the five settings pages that the
// settings destinations open one to one. There is no "developer" page: an
// early list of the app's state named one, but no page was ever designed
// for it, so these eight are all (a stored "developer" names none).

#include <array>
#include <optional>
#include <string_view>

namespace tessal::app {

enum class WindowDestination { overview, apps, systemServices, hosting, account, updates, general, diagnostics };

enum class SettingsPage { hosting, account, updates, general, diagnostics };

struct DestinationInfo {
  WindowDestination destination;
  std::string_view rawValue;  // also its identifier
  std::string_view title;
  std::string_view icon;  // a symbol name (Design/symbols.txt)
};

// In sidebar order; the first three are this computer's pages.
extern const std::array<DestinationInfo, 8> kWindowDestinations;

const DestinationInfo& destinationInfo(WindowDestination destination);
std::optional<WindowDestination> destinationNamed(std::string_view rawValue);
// The page of a settings destination; none for the computer's own pages.
std::optional<SettingsPage> settingsPage(WindowDestination destination);
WindowDestination destinationOf(SettingsPage page);

}  // namespace tessal::app
