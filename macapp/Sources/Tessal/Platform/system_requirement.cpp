/*
 * Decides whether the machine facts in MacInfo meet the header's requirement, and words the system
 * for the user. isSupported and unsupportedReason share isDebianFamily, which accepts an
 * os-release ID equal to systemFamily or an ID_LIKE list naming it. unsupportedReason tests the
 * same facts in order: architecture, then Debian itself, then family, then whether a base is
 * known. systemLabel and systemVersion format the display, and isLaptop looks at model and
 * chassis.
 */
#include "Platform/system_requirement.h"

#include <algorithm>
#include <array>

#include "Core/user_text.h"

namespace tessal::app::SystemRequirement {

namespace {

// ID_LIKE is a space-separated list of system ids.
bool namesFamily(std::string_view list) {
  // Takes one space-delimited word at a time: for "ubuntu debian", "ubuntu" fails, its prefix and
  // space are removed, then "debian" matches. Empty words from doubled spaces never match.
  while (!list.empty()) {
    const auto space = list.find(' ');
    if (list.substr(0, space) == systemFamily) return true;
    // The last word has no space after it; substr(0, npos) above already compared all of it.
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace

namespace {

bool isDebianFamily(const MacInfo& info) { return info.osId == systemFamily || namesFamily(info.osIdLike); }

}  // namespace

bool isSupported(const MacInfo& info) {
  return info.architecture == buildArchitecture && isDebianFamily(info) && info.debianBase >= minimumMajorVersion;
}

QString unsupportedReason(const MacInfo& info) {
  if (info.architecture != buildArchitecture) {
    return userText("tessal requires an %1 machine. This machine isn't supported.")
        .arg(QString::fromLatin1(buildArchitecture.data(), static_cast<qsizetype>(buildArchitecture.size())));
  }
  // Past the architecture check, an unsupported Debian can only be refused for its version.
  if (info.osId == systemFamily) {
    return userText("tessal requires Debian %1 or newer. Update Debian to continue.").arg(minimumMajorVersion);
  }
  const QString system = QString::fromStdString(info.osVersion);
  if (!isDebianFamily(info)) {
    return userText("tessal requires Debian %1 or newer, or a system based on it. This computer runs %2.")
        .arg(minimumMajorVersion)
        .arg(system);
  }
  // A derivative with a known but low base, e.g. base 10, is told "is based on Debian 10".
  if (info.debianBase > 0) {
    return userText("tessal requires a system based on Debian %1 or newer. %2 is based on Debian %3.")
        .arg(minimumMajorVersion)
        .arg(system)
        .arg(info.debianBase);
  }
  // A base of 0 or less means none was found, so the text points at the file it would come from.
  return userText("tessal requires a system based on Debian %1 or newer. %2 does not say which Debian it is "
                  "based on (/etc/debian_version).")
      .arg(minimumMajorVersion)
      .arg(system);
}

QString systemLabel(const MacInfo& info) {
  return info.osName.empty() ? QStringLiteral("Linux") : QString::fromStdString(info.osName);
}

QString systemVersion(const MacInfo& info) {
  if (info.osId == systemFamily) {
    // Debian shows its own major version, e.g. "12".
    if (info.osMajorVersion > 0) return QString::number(info.osMajorVersion);
    // Testing and unstable carry no release number yet, only the name of
    // the release to come.
    return info.osCodename.empty() ? userText("unknown") : QString::fromStdString(info.osCodename);
  }
  const QString version = QString::fromStdString(info.osVersionId);
  if (version.isEmpty()) return userText("unknown");
  // Other systems, and derivatives whose base is unknown, show VERSION_ID alone; a derivative with
  // a known base shows e.g. "22.04 (Debian 12)".
  if (!isDebianFamily(info) || info.debianBase <= 0) return version;
  return userText("%1 (Debian %2)").arg(version).arg(info.debianBase);
}

bool isLaptop(const MacInfo& info) {
  // DMI chassis type codes for the portable kinds the header names.
  static constexpr std::array portableChassis = {8, 9, 10, 14, 31, 32};
  if (info.model.starts_with("MacBook")) return true;
  // An empty chassisType counts as not portable.
  return info.chassisType && std::ranges::find(portableChassis, *info.chassisType) != portableChassis.end();
}

}  // namespace tessal::app::SystemRequirement
