#pragma once
// The names of the ingress proxy's engine objects. One engine has one proxy,
// whichever agent made it; the app reads its mark to tell whose it is.

#include <string_view>

namespace tessal::ingress {

inline constexpr std::string_view kProxyName = "tessal-caddy";
inline constexpr std::string_view kProxyVolume = "tessal-caddy-data";
// The network the compose instances' primary services join for the proxy.
inline constexpr std::string_view kEdgeNetwork = "tessal-edge";

}  // namespace tessal::ingress
