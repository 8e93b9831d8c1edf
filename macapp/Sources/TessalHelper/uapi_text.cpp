#include "macapp/Sources/TessalHelper/uapi_text.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "common/lines.h"

namespace tessal::helper {

std::string uapiSetText(std::string_view privateKeyHex, std::string_view peerPublicKeyHex,
                        std::string_view endpointIPv4, int64_t endpointPort, std::string_view allowedIPs) {
  return fmt::format(
      "set=1\nprivate_key={}\nreplace_peers=true\npublic_key={}\nendpoint={}:{}\n"
      "persistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip={}\n\n",
      privateKeyHex, peerPublicKeyHex, endpointIPv4, endpointPort, allowedIPs);
}

namespace {

// A decimal integer with an optional sign filling the whole text.
std::optional<int64_t> parseDecimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

void readUapiCounters(std::string_view reply, helperkit::TunnelStatus& status) {
  Lines lines(reply);
  for (std::string_view line; lines.next(line);) {
    size_t start = line.find_first_not_of('=');
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == line.size()) continue;
    std::string_view key = line.substr(0, eq);
    std::optional<int64_t> value = parseDecimal(line.substr(eq + 1));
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
