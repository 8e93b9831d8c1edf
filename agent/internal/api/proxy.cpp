/*
 * Decides whether a dial goes through an HTTP proxy, and which one. proxyFor picks the proxy
 * variable by TLS and skips localhost and loopback hosts. It then walks the NO_PROXY list entry by
 * entry, using small IP helpers built on inet_pton, and only after that parses the proxy address
 * into host, port and credentials. Hosts and NO_PROXY entries are compared in lower case.
 */
#include "agent/internal/api/proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/ascii_lower.h"
#include "common/httpclient.h"
#include "common/trim_space.h"

namespace tessal::api {

namespace {

// The upper-case name wins. A variable that is set but empty counts as unset, so the lower-case
// one is tried next.
std::string envAny(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// IPv4 addresses fill only the first four bytes; v6 tells which length is meaningful.
struct Address {
  bool v6 = false;
  unsigned char bytes[16] = {};
};

// IPv4 is tried first, so a dotted address never becomes v6. Host names and anything else
// inet_pton rejects give nullopt.
std::optional<Address> parseIp(std::string_view text) {
  std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

bool isLoopback(const Address& a) {
  if (!a.v6) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

// An IPv4 and an IPv6 address never compare equal, because the families must match first.
bool sameAddress(const Address& a, const Address& b) {
  return a.v6 == b.v6 && std::equal(a.bytes, a.bytes + (a.v6 ? 16 : 4), b.bytes);
}

bool inCidr(const Address& ip, std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto net = parseIp(cidr.substr(0, slash));
  if (!net || net->v6 != ip.v6) return false;
  const int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((ip.bytes[i / 8] & mask) != (net->bytes[i / 8] & mask)) return false;
  }
  return true;
}

// "host:port" split when it has a valid port, brackets dropped.
std::pair<std::string, std::string> splitEntry(const std::string& entry) {
  // A bracketed IPv6 entry keeps whatever follows "]:" as its port. Otherwise a colon splits the
  // entry only when it is the sole colon, so "example.com:8443" splits but a bare "::1" stays
  // whole.
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    if (close != std::string::npos) {
      std::string port = close + 1 < entry.size() && entry[close + 1] == ':' ? entry.substr(close + 2) : "";
      return {entry.substr(1, close - 1), port};
    }
  }
  size_t colon = entry.rfind(':');
  if (colon != std::string::npos && entry.find(':') == colon) return {entry.substr(0, colon), entry.substr(colon + 1)};
  return {entry, ""};
}

// NO_PROXY: "*", IP addresses, CIDR ranges and domain names (with or
// without a leading "." or "*."), each optionally with a port.
bool excluded(std::string_view noProxy, const std::string& host, std::string_view port) {
  // The host is parsed once. Entries naming addresses or ranges can match only when the host is an
  // IP.
  const auto ip = parseIp(host);
  while (!noProxy.empty()) {
    size_t comma = noProxy.find(',');
    // Entries are trimmed and lower-cased, and empty ones from ",," or a trailing comma are
    // skipped.
    std::string entry = asciiLower(trimSpace(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A slash marks a range, which ignores the port and never matches a host name.
    if (entry.find('/') != std::string::npos) {
      if (ip && inCidr(*ip, entry)) return true;
      continue;
    }
    auto [entryHost, entryPort] = splitEntry(entry);
    if (entryHost.empty()) continue;
    // An entry without a port matches any port; an entry with one must equal the dial's port
    // exactly.
    const bool portMatches = entryPort.empty() || entryPort == port;
    if (auto entryIp = parseIp(entryHost)) {
      if (ip && sameAddress(*ip, *entryIp) && portMatches) return true;
      continue;
    }
    // Domain entries are brought to a leading dot. "*.example.com" and ".example.com" then match
    // subdomains only, while a plain "example.com" also matches the name itself. The dot keeps
    // "ample.com" from matching "example.com".
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    const bool matchHost = !entryHost.starts_with('.');
    if (matchHost) entryHost.insert(0, ".");
    if ((host.ends_with(entryHost) || (matchHost && host == entryHost.substr(1))) && portMatches) return true;
  }
  return false;
}

}  // namespace

// Each setting takes the upper-case variable when it is set and non-empty, and the lower-case one
// otherwise.
ProxySettings ProxySettings::fromEnvironment() {
  return {envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"), envAny("NO_PROXY", "no_proxy")};
}

Result<std::optional<ProxyTarget>> proxyFor(const ProxySettings& settings, bool tls, std::string_view host,
                                            std::string_view port) {
  const std::string& proxy = tls ? settings.httpsProxy : settings.httpProxy;
  if (proxy.empty()) return std::nullopt;
  // The host is lower-cased first, so "LocalHost" and mixed-case NO_PROXY entries match. A name
  // under localhost, such as cloud.localhost, is still proxied.
  const std::string h = asciiLower(host);
  if (h == "localhost") return std::nullopt;
  if (auto ip = parseIp(h); ip && isLoopback(*ip)) return std::nullopt;
  if (excluded(settings.noProxy, h, port)) return std::nullopt;

  std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto u = httpclient::parseUrl(text);
  if (!u) return fail(wrap(fmt::format("invalid proxy address {}", quote(proxy)), u.error()));
  if (u->scheme != "http") return fail(fmt::format("unsupported proxy scheme {}", quote(u->scheme)));
  if (u->host.empty()) return fail(fmt::format("invalid proxy address {}: no host", quote(proxy)));
  ProxyTarget target{u->host, u->port, ""};
  // The parsed URL leaves user information out; take it from the text.
  std::string_view rest = std::string_view(text).substr(text.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' before the path separates user information from the host, so
  // "user:pw@tls-proxy:8080" gives credentials "user:pw".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) target.credentials = std::string(rest.substr(0, at));
  return target;
}

}  // namespace tessal::api
