/*
 * Renders the helper's systemd unit, naming the given helper path in ExecStart and the unit socket
 * twice.
 */
#include "macapp/Sources/TessalHelperInstall/helper_unit.h"

#include <fmt/format.h>

#include "macapp/Sources/HelperKit/helper_constants.h"

namespace tessal::helperinstall {

std::string helperUnitText(std::string_view helperPath) {
  // The "+" prefix of ExecStartPre runs ln outside the sandbox settings, so it can lay the app's
  // socket link despite ProtectSystem=strict. {socket} and {appPath} are fmt named arguments.
  return fmt::format(R"([Unit]
Description=Tessal root helper (WireGuard tunnel)
After=network.target

[Service]
ExecStartPre=+/bin/ln -sfn {socket} {appPath}
ExecStart={helper} serve
Environment=TESSAL_HELPER_SOCKET={socket}
Restart=on-failure
NoNewPrivileges=yes
CapabilityBoundingSet=CAP_NET_ADMIN
ProtectSystem=strict
RuntimeDirectory=tessal-helper wireguard
RuntimeDirectoryPreserve=yes
LogsDirectory=tessal
ProtectHome=yes
PrivateTmp=yes
ProtectKernelTunables=yes
DevicePolicy=closed
DeviceAllow=/dev/net/tun rw
RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6
RestrictSUIDSGID=yes
SystemCallFilter=@system-service

[Install]
WantedBy=multi-user.target
)",
                     fmt::arg("helper", helperPath), fmt::arg("socket", kHelperUnitSocket),
                     fmt::arg("appPath", helperkit::HelperConstants::daemonSocketPath));
}

}  // namespace tessal::helperinstall
