/*
 * Looks up a host with getaddrinfo restricted to AF_INET and returns the first result as
 * dotted-quad text, or nullopt when the lookup or the conversion fails.
 */
#include "macapp/Sources/TessalHelper/resolve_ipv4.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tessal::helper {

std::optional<std::string> resolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo returns each address once per socket type; fixing one type
  // avoids those duplicates.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<std::string> out;
  // Only the first entry is used; the list is freed on every path once getaddrinfo has succeeded.
  if (found->ai_addr != nullptr && found->ai_family == AF_INET) {
    char text[INET_ADDRSTRLEN];
    const auto* addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if (::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text) != nullptr) out = text;
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace tessal::helper
