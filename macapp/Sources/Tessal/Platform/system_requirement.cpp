#include "Platform/system_requirement.h"

#include <algorithm>
#include <array>

#include "Core/user_text.h"

namespace tessal::app::SystemRequirement {

namespace {

// ID_LIKE is a space-separated list of system ids.
bool namesFamily(std::string_view list) {
  while (!list.empty()) {
    const auto space = list.find(' ');
    if (list.substr(0, space) == systemFamily) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace

bool isSupported(const MacInfo& info) {
  return info.architecture == buildArchitecture && (info.osId == systemFamily || namesFamily(info.osIdLike)) &&
         info.osMajorVersion >= minimumMajorVersion;
}

QString unsupportedReason(const MacInfo& info) {
  if (info.architecture == buildArchitecture) {
    return userText("tessal requires Debian %1 or newer. Update Debian to continue.").arg(minimumMajorVersion);
  }
  return userText("tessal requires an %1 machine. This machine isn't supported.")
      .arg(QString::fromLatin1(buildArchitecture.data(), static_cast<qsizetype>(buildArchitecture.size())));
}

QString systemLabel(const MacInfo& info) {
  return info.osName.empty() ? QStringLiteral("Linux") : QString::fromStdString(info.osName);
}

QString systemVersion(const MacInfo& info) { return QString::number(info.osMajorVersion); }

bool isLaptop(const MacInfo& info) {
  static constexpr std::array portableChassis = {8, 9, 10, 14, 31, 32};
  if (info.model.starts_with("MacBook")) return true;
  return info.chassisType && std::ranges::find(portableChassis, *info.chassisType) != portableChassis.end();
}

}  // namespace tessal::app::SystemRequirement
