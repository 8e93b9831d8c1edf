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
// - the file system read-only but for /run (its socket
//   "/run/tessal-helper.sock" and wireguard-go's "/run/wireguard/<if>.sock")
//   and its log folder "/var/log/tessal" (made by systemd on each start, as
//   the read-only /var/log would keep the helper from making it); no home
//   folders; a /tmp of its own.

#include <string>
#include <string_view>

namespace tessal::helperinstall {

inline constexpr std::string_view kHelperUnitName = "tessalapp.helper.service";

std::string helperUnitText(std::string_view helperPath);

}  // namespace tessal::helperinstall
