#pragma once
// The polkit actions the app checks before it removes this computer from the
// account or deletes data left by an earlier set-up: the owner confirms with
// their own password (auth_self) in the desktop's polkit agent. The
// installer lays the policy down beside the helper, as both need root.

#include <string>
#include <string_view>

namespace tessal::helperinstall {

inline constexpr std::string_view kPolkitPolicyPath = "/usr/share/polkit-1/actions/tessalapp.macapp.policy";
inline constexpr std::string_view kClearLeftoversAction = "tessalapp.macapp.clear-leftovers";
inline constexpr std::string_view kLeaveAccountAction = "tessalapp.macapp.leave-account";

std::string polkitPolicyText();

}  // namespace tessal::helperinstall
