#pragma once
// Fixed names of the privileged helper's endpoint, shared by the helper and
// its callers.

#include <cstdint>
#include <string_view>

namespace tessal::helperkit::HelperConstants {

inline constexpr std::string_view daemonLabel = "tessalapp.helper";
// The helper's socket when it runs as root; the only path the app connects to.
inline constexpr std::string_view daemonSocketPath = "/var/run/tessal-helper.sock";
// The helper's socket when it runs as an ordinary user.
inline constexpr std::string_view devSocketPath = "/tmp/tessal-helper.sock";
inline constexpr int64_t protocolVersion = 1;
// The start of the helper's refusal while another uid's tunnel runs; the
// holder follows as ": <user name> (uid <n>)", or ": uid <n>" for a uid
// without a name. One tunnel runs per computer, so the caller can say whose.
inline constexpr std::string_view foreignTunnel = "tunnel belongs to another user";

inline constexpr std::string_view socketPath(bool isRoot) { return isRoot ? daemonSocketPath : devSocketPath; }

}  // namespace tessal::helperkit::HelperConstants
