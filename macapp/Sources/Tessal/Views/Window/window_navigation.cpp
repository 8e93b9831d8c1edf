/*
 * Builds the sidebar rows that QML shows for this computer's destinations and for the settings
 * destinations, and decides which destination stays selected when the interface mode changes.
 * deviceOrder picks a destination list from the mode string. rows turns each destination, via
 * destinationInfo, into a name/title/icon map. selectionAfterModeChange keeps a selection only if
 * the settings list or the new mode's list contains it.
 */
#include "window_navigation.h"

#include <QVariantMap>
#include <algorithm>
#include <vector>

#include "Core/user_text.h"
#include "AppState/window_destination.h"

namespace tessal::app {

namespace {

using enum WindowDestination;

// Settings destinations, in sidebar order. Every mode offers them, so a selection among them
// survives any mode change.
constexpr WindowDestination kSettingsOrder[] = {general, hosting, account, updates, diagnostics};

// Only the exact string "advanced" adds Apps and System Services. Empty or unknown modes get
// Overview alone.
std::vector<WindowDestination> deviceOrder(const QString& mode) {
  if (mode == "advanced") return {overview, apps, systemServices};
  return {overview};
}

// Converts using the view's explicit size, so the view needs no terminating null.
QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

template <class Range>
QVariantList rows(const Range& destinations) {
  QVariantList out;
  for (WindowDestination d : destinations) {
    const DestinationInfo& info = destinationInfo(d);
    // Only the title goes through userText. Name and icon are passed on as their raw strings.
    out.push_back(QVariantMap{{"name", text(info.rawValue)},
                              {"title", userText(info.title.data())},
                              {"icon", text(info.icon)}});
  }
  return out;
}

}  // namespace

QVariantList WindowNavigation::deviceDestinations(const QString& mode) const { return rows(deviceOrder(mode)); }

QVariantList WindowNavigation::settingsDestinations() const { return rows(kSettingsOrder); }

QString WindowNavigation::title(const QString& destination) const {
  auto d = destinationNamed(destination.toStdString());
  return d ? userText(destinationInfo(*d).title.data()) : QString();
}

QString WindowNavigation::selectionAfterModeChange(const QString& selection, const QString& mode) const {
  auto d = destinationNamed(selection.toStdString());
  // An unrecognized name falls back to Overview.
  if (!d) return "overview";
  const auto offered = deviceOrder(mode);
  // Copies the destination into the lambda, which works on both the C array and the vector.
  auto offers = [d = *d](const auto& list) { return std::ranges::find(list, d) != std::ranges::end(list); };
  // Example: hosting in easy mode stays because it is a settings entry, while apps in easy mode
  // falls back to "overview".
  const bool allowed = offers(kSettingsOrder) || offers(offered);
  return allowed ? selection : QStringLiteral("overview");
}

}  // namespace tessal::app
