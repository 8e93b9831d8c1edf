#pragma once
// The programs and paths the tunnel manager uses. The helper runs only
// these fixed, root-owned tools; paths named in a request are ignored.

#include <string>

namespace tessal::helper {

struct TunnelTools {
  std::string wireguardGo = "/usr/bin/wireguard-go";
  std::string tunseal;  // beside the helper's own executable
  std::string ifconfig = "/sbin/ifconfig";
  std::string route = "/sbin/route";
  // wireguard-go's UAPI sockets: <uapiDir>/<interface>.sock
  std::string uapiDir = "/var/run/wireguard";
};

// The tools with tunseal in the folder of this process's executable.
TunnelTools defaultTunnelTools();

}  // namespace tessal::helper
