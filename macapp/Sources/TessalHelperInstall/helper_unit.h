#pragma once
// The systemd unit that runs the installed helper as root, confined to what
// a tunnel needs:
// - capabilities: CAP_NET_ADMIN alone. wireguard-go makes and raises its TUN
//   interface (TUNSETIFF, MTU, SO_RCVBUFFORCE on its UDP socket), ifconfig
//   sets the address and route the route, all network administration. Nothing
//   opens a raw socket (CAP_NET_RAW) or a port below 1024 (the listen port
//   is chosen by the system); every file the helper and its tools create or
//   read is root's own, in root's own folders, so no override of file
//   permissions or ownership (CAP_DAC_*, CAP_FOWNER, CAP_CHOWN) is wanted; it
//   signals only its own children (no CAP_KILL).
// - the file system read-only but for the folders systemd makes for it:
//   "/run/tessal-helper" (its socket, kHelperUnitSocket), "/run/wireguard"
//   (wireguard-go's "<if>.sock"; kept when the helper stops, as other
//   wireguard-go programs share it) and its log folder "/var/log/tessal";
//   no home folders; a /tmp of its own. Writing /run itself would let a
//   root process lay a unit drop-in under /run/systemd.
// - the socket the app connects to, "/var/run/tessal-helper.sock", is a
//   link to kHelperUnitSocket, laid (outside the confinement) before each
//   start; the helper's own path and the app's stay as they are.
// - no kernel tunables, no set-user-id files, only the address families a
//   tunnel uses (unix, netlink, IPv4, IPv6) and the system calls of an
//   ordinary service.

#include <string>
#include <string_view>

namespace tessal::helperinstall {

inline constexpr std::string_view kHelperUnitName = "tessalapp.helper.service";
inline constexpr std::string_view kHelperUnitSocket = "/run/tessal-helper/tessal-helper.sock";

std::string helperUnitText(std::string_view helperPath);

}  // namespace tessal::helperinstall
