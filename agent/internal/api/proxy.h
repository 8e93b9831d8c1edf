#pragma once
// The proxy a dial goes through, chosen from the environment the way Go's
// net/http chooses it: HTTPS_PROXY (or https_proxy) for wss, HTTP_PROXY (or
// http_proxy) for ws, except for hosts NO_PROXY (or no_proxy) names and
// never for "localhost" or a loopback address.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::api {

struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  static ProxySettings fromEnvironment();
};

struct ProxyTarget {
  std::string host;         // without brackets
  std::string port;         // "8080", or "80" when the proxy URL has none
  std::string credentials;  // "user:password" from the proxy URL, or empty
};

// The proxy for a connection to host:port (host without brackets) made with
// TLS or not; nullopt for a direct connection. A proxy address without a
// scheme means http://. Only http:// proxies are supported; other schemes
// fail with "unsupported proxy scheme \"socks5\"", unreadable addresses with
// "invalid proxy address \"...\": ...".
[[nodiscard]] Result<std::optional<ProxyTarget>> proxyFor(const ProxySettings& settings, bool tls,
                                                          std::string_view host, std::string_view port);

}  // namespace tessal::api
