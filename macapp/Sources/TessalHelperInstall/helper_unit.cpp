#include "macapp/Sources/TessalHelperInstall/helper_unit.h"

#include <fmt/format.h>

namespace tessal::helperinstall {

std::string helperUnitText(std::string_view helperPath) {
  return fmt::format(R"([Unit]
Description=Tessal root helper (WireGuard tunnel)
After=network.target

[Service]
ExecStart={} serve
Restart=on-failure
NoNewPrivileges=yes
CapabilityBoundingSet=CAP_NET_ADMIN
ProtectSystem=strict
ReadWritePaths=/run
LogsDirectory=tessal
ProtectHome=yes
PrivateTmp=yes

[Install]
WantedBy=multi-user.target
)",
                     helperPath);
}

}  // namespace tessal::helperinstall
