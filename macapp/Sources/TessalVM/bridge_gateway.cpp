/*
 * Finds the IPv4 gateway of Docker's default bridge. bridgeGateway asks the engine for
 * /networks/bridge and hands a 200 answer's body to parseBridgeGateway. That function walks
 * IPAM.Config in order and takes the first IPv4 Gateway; for an entry with no gateway, it takes
 * the first host of its Subnet through firstHost.
 */
#include "macapp/Sources/TessalVM/bridge_gateway.h"

#include <arpa/inet.h>

#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessal::vm {

namespace {

bool isIPv4(const std::string& text) {
  in_addr addr{};
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// The first host address of an IPv4 subnet ("172.17.0.0/16" -> "172.17.0.1"),
// the gateway Docker's default address management gives a bridge.
std::optional<std::string> firstHost(const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return std::nullopt;
  int bits = 0;
  auto prefix = std::string_view(cidr).substr(slash + 1);
  auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
  // Only prefixes from 0 to 30 are taken; "/33", or trailing text such as "16x", gives nullopt.
  if (ec != std::errc{} || end != prefix.data() + prefix.size() || bits < 0 || bits > 30) return std::nullopt;
  in_addr addr{};
  if (::inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &addr) != 1) return std::nullopt;
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  addr.s_addr = htonl((ntohl(addr.s_addr) & mask) + 1);
  char text[INET_ADDRSTRLEN];
  return std::string(::inet_ntop(AF_INET, &addr, text, sizeof text));
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<std::string> parseBridgeGateway(std::string_view inspectBody) {
  // Parsing with exceptions off marks bad input as discarded instead of throwing.
  auto doc = nlohmann::json::parse(inspectBody, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("bridge network: answer is not a JSON object");
  auto ipam = doc.find("IPAM");
  if (ipam != doc.end() && ipam->is_object()) {
    auto configs = ipam->find("Config");
    if (configs != ipam->end() && configs->is_array()) {
      for (const auto& config : *configs) {
        if (!config.is_object()) continue;
        auto gateway = stringMember(config, "Gateway");
        if (gateway && isIPv4(*gateway)) return *gateway;
        // The default bridge often lists its subnet alone.
        if (gateway && !gateway->empty()) continue;
        if (auto subnet = stringMember(config, "Subnet")) {
          if (auto host = firstHost(*subnet)) return *host;
        }
      }
    }
  }
  return fail("bridge network: no IPv4 gateway");
}

Result<std::string> bridgeGateway(container::EngineClient& engine, std::stop_token stop) {
  unixhttp::Request request;
  request.target = "/networks/bridge";
  auto answer = engine.send(request, std::move(stop));
  if (!answer) return fail(wrap("inspect bridge network", answer.error()));
  // Any status other than 200 is an error, even when the answer has a body.
  if (answer->status != 200) return fail(fmt::format("inspect bridge network: status {}", answer->status));
  return parseBridgeGateway(answer->body);
}

}  // namespace tessal::vm
