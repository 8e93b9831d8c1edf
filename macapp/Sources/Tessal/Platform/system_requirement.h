#pragma once
// What the app needs of the machine it runs on, in one table, with the texts
// that name the system: the architecture the app was built for (in the
// engine's names, as MacInfo reports the machine's) and a Debian-family
// system (os-release ID or ID_LIKE) built from Debian 12 or newer: Debian's
// own major version, a derivative's Debian base (Ubuntu 18.04 is Debian 10,
// not 18). The
// set-up's system check and the texts that name the system beside a fact
// of this machine read it from here.

#include <QString>
#include <string_view>

#include "Platform/mac_info.h"

namespace tessal::app::SystemRequirement {

#if defined(__x86_64__)
inline constexpr std::string_view buildArchitecture = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view buildArchitecture = "arm64";
#else
#error "the app is built for amd64 or arm64 only"
#endif

inline constexpr std::string_view systemFamily = "debian";
inline constexpr int minimumMajorVersion = 12;

// The build's architecture, a Debian-family system, and a Debian base at
// least the minimum (an unknown base reads as 0: too old).
bool isSupported(const MacInfo& info);

// Why the machine is refused, for an unsupported one: the architecture when
// it does not fit, else what is required next to what this system is (too
// old a Debian, a derivative on too old or an unknown base, another system).
QString unsupportedReason(const MacInfo& info);

// The system's name beside its version: "Debian GNU/Linux" and "12";
// "Ubuntu" and "22.04 (Debian 12)"; Debian testing by its codename
// ("trixie"). "Linux" when os-release names none.
QString systemLabel(const MacInfo& info);
QString systemVersion(const MacInfo& info);

// A model name beginning with "MacBook", or a portable DMI chassis type
// (portable, laptop, notebook, sub-notebook, convertible, detachable).
bool isLaptop(const MacInfo& info);

}  // namespace tessal::app::SystemRequirement
