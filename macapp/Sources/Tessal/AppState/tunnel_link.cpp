/*
 * Turns tunnel readings into the three-way link state, pulls the tunnel holder's name out of the
 * helper's refusal text, and gives QML the link state's name.
 */
#include "AppState/tunnel_link.h"

#include <string_view>

#include "macapp/Sources/HelperKit/helper_constants.h"

namespace tessal::app {

TunnelLink tunnelLinkOf(std::optional<int64_t> lastHandshakeSec, std::chrono::system_clock::time_point now,
                        std::chrono::nanoseconds upFor) {
  if (lastHandshakeSec && *lastHandshakeSec > 0) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(*lastHandshakeSec));
    // The age of the handshake decides the state. A handshake 100 s old is connected, one 200 s
    // old is silent, and a future one gives a negative age, which counts as connected.
    return now - at < kTunnelHandshakeFresh ? TunnelLink::connected : TunnelLink::silent;
  }
  // With no handshake, the first 180 s of uptime count as waiting, and anything after that is
  // silent.
  return upFor < kTunnelHandshakeFresh ? TunnelLink::waiting : TunnelLink::silent;
}

std::optional<std::string> tunnelHolder(const std::optional<std::string>& tunnelError) {
  constexpr std::string_view refusal = helperkit::HelperConstants::foreignTunnel;
  if (!tunnelError || !tunnelError->starts_with(refusal)) return std::nullopt;
  std::string_view rest = std::string_view(*tunnelError).substr(refusal.size());
  // An empty string, unlike nullopt, still means the refusal came from a foreign tunnel.
  if (!rest.starts_with(": ")) return std::string();  // a helper that names nobody
  rest.remove_prefix(2);
  // "<name> (uid <n>)": the name alone.
  if (size_t uid = rest.rfind(" (uid "); uid != std::string_view::npos && rest.ends_with(")")) {
    rest = rest.substr(0, uid);
  }
  return std::string(rest);
}

QVariant qmlValue(TunnelLink link) {
  // Indexed by the enum's value, so this order must match TunnelLink's declaration.
  static constexpr const char* names[] = {"waiting", "connected", "silent"};
  return QString(names[static_cast<int>(link)]);
}

}  // namespace tessal::app
