/*
 * Turns one peer's settings into a UAPI set request of fixed key=value lines closed by a blank
 * line. It also reads a get reply line by line, where each known key overwrites its status field,
 * so later lines win.
 */
#include "macapp/Sources/TessalHelper/uapi_text.h"

#include <optional>

#include <fmt/format.h>

#include "common/lines.h"
#include "common/strconv.h"

namespace tessal::helper {

std::string uapiSetText(std::string_view privateKeyHex, std::string_view peerPublicKeyHex,
                        std::string_view endpointIPv4, int64_t endpointPort, std::string_view allowedIPs) {
  return fmt::format(
      "set=1\nprivate_key={}\nreplace_peers=true\npublic_key={}\nendpoint={}:{}\n"
      "persistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip={}\n\n",
      privateKeyHex, peerPublicKeyHex, endpointIPv4, endpointPort, allowedIPs);
}

void readUapiCounters(std::string_view reply, helperkit::TunnelStatus& status) {
  Lines lines(reply);
  for (std::string_view line; lines.next(line);) {
    // Leading '=' are dropped first, so "==rx_bytes=7" reads as rx_bytes.
    size_t start = line.find_first_not_of('=');
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    size_t eq = line.find('=');
    // A line without '=', with an empty key or with an empty value changes nothing.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == line.size()) continue;
    std::string_view key = line.substr(0, eq);
    // The value is parsed before the key is matched, so a non-number stores nullopt and clears an
    // earlier value of that key.
    std::optional<int64_t> value = strconv::parseDecimal<int64_t>(line.substr(eq + 1), strconv::Sign::plusOrMinus);
    if (key == "last_handshake_time_sec") {
      status.lastHandshakeSec = value;
    } else if (key == "rx_bytes") {
      status.rxBytes = value;
    } else if (key == "tx_bytes") {
      status.txBytes = value;
    }
  }
}

}  // namespace tessal::helper
