/*
 * Finds the guest's address in lease text by walking it as brace-delimited blocks and pairing each
 * block's ip_address with its hw_address at the closing brace; gatewayOf derives the .1 address
 * from a four-part dotted result.
 */
#include "Stack/guest_lease.h"

#include <vector>

#include "common/lines.h"
#include "common/trim_space.h"

namespace tessal::app {

namespace {

// Lease lines are indented with spaces and tabs.
std::string_view trimBlanks(std::string_view line) { return trimChars(line, " \t"); }

}  // namespace

std::optional<std::string> guestAddressInLeases(std::string_view text) {
  std::optional<std::string> result;
  std::optional<std::string> address;
  std::optional<std::string> hardware;
  Lines lines(text);
  for (std::string_view raw; lines.next(raw);) {
    auto line = trimBlanks(raw);
    if (line == "{") {
      // Forgets the previous block's values, so its address never pairs with a later block's
      // hardware address.
      address.reset();
      hardware.reset();
    } else if (line.starts_with("ip_address=")) {
      address = std::string(line.substr(11));
    } else if (line.starts_with("hw_address=")) {
      hardware = std::string(line.substr(11));
    } else if (line == "}") {
      // Later matches overwrite result, so the last one wins; a block that is never closed never
      // counts.
      if (hardware && hardware->ends_with(kGuestMacAddress) && address) result = address;
    }
  }
  return result;
}

std::optional<std::string> gatewayOf(const std::string& address) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= address.size()) {
    size_t dot = address.find('.', start);
    if (dot == std::string::npos) dot = address.size();
    // Empty parts are dropped, so "10..0.0.7" still gives four parts.
    if (dot > start) parts.push_back(address.substr(start, dot - start));
    start = dot + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  return parts[0] + "." + parts[1] + "." + parts[2] + ".1";
}

}  // namespace tessal::app
