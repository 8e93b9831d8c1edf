/*
 * One table covers the choice of proxy: which variable applies with and without TLS, the localhost
 * and loopback bypasses, each NO_PROXY entry form, and the two address errors. Successful results
 * are compared as a single text.
 */
#include "agent/internal/api/proxy.h"

#include <gtest/gtest.h>

namespace tessal::api {
namespace {

TEST(ProxyFor, ChoosesLikeTheGoEnvironmentRules) {
  struct Row {
    const char* name;
    ProxySettings settings;
    bool tls;
    const char* host;
    const char* port;
    const char* want;  // "host port credentials", "" for direct, or error fragment when wantError
    bool wantError = false;
  };
  // The TLS proxy carries credentials and the plain one does not, so each row's result shows which
  // variable was used.
  const ProxySettings both{"http://plain-proxy:3128", "http://user:pw@tls-proxy:8080", ""};
  // Rows that set only one proxy check that the other variable is not consulted; for example, a
  // TLS dial with only HTTP_PROXY set goes direct. Where "p 1 " is expected, the host was not
  // excluded and the proxy is used.
  const Row rows[] = {
      {"wss uses HTTPS_PROXY", both, true, "cloud.example.com", "443", "tls-proxy 8080 user:pw"},
      {"ws uses HTTP_PROXY", both, false, "cloud.example.com", "80", "plain-proxy 3128 "},
      {"no proxy for the scheme", {"http://p:1", "", ""}, true, "cloud.example.com", "443", ""},
      {"address without scheme", {"", "p.example:9", ""}, true, "h", "443", "p.example 9 "},
      {"default proxy port", {"", "http://p.example", ""}, true, "h", "443", "p.example 80 "},
      {"localhost never proxied", both, true, "LocalHost", "443", ""},
      {"loopback never proxied", both, true, "127.8.9.10", "443", ""},
      {"ipv6 loopback never proxied", both, true, "::1", "443", ""},
      {"a name under localhost is proxied", both, true, "cloud.localhost", "443", "tls-proxy 8080 user:pw"},
      {"NO_PROXY star", {"", "http://p:1", "*"}, true, "h", "443", ""},
      {"NO_PROXY domain and its subdomains", {"", "http://p:1", "example.com"}, true, "a.example.com", "443", ""},
      {"NO_PROXY domain itself", {"", "http://p:1", " other.org , Example.COM"}, true, "example.com", "443", ""},
      {"NO_PROXY leading dot: subdomains only", {"", "http://p:1", ".example.com"}, true, "example.com", "443",
       "p 1 "},
      {"NO_PROXY wildcard subdomains", {"", "http://p:1", "*.example.com"}, true, "x.example.com", "443", ""},
      {"NO_PROXY suffix is not a domain", {"", "http://p:1", "ample.com"}, true, "example.com", "443", "p 1 "},
      {"NO_PROXY port must match", {"", "http://p:1", "example.com:8443"}, true, "example.com", "443", "p 1 "},
      {"NO_PROXY port matches", {"", "http://p:1", "example.com:443"}, true, "example.com", "443", ""},
      {"NO_PROXY address", {"", "http://p:1", "10.0.0.5"}, true, "10.0.0.5", "443", ""},
      {"NO_PROXY range", {"", "http://p:1", "10.0.0.0/8"}, true, "10.200.0.5", "443", ""},
      {"NO_PROXY range elsewhere", {"", "http://p:1", "10.0.0.0/8"}, true, "11.0.0.5", "443", "p 1 "},
      {"socks is not supported", {"", "socks5://p:1", ""}, true, "h", "443", R"(unsupported proxy scheme "socks5")",
       true},
      {"bad proxy port", {"", "http://p:x", ""}, true, "h", "443", R"(invalid proxy address "http://p:x")", true},
  };
  // Error rows stop after the fragment check. Every other row must succeed before the optional
  // inside is read.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = proxyFor(row.settings, row.tls, row.host, row.port);
    if (row.wantError) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(row.want), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // A proxy result is written as "host port credentials" with both spaces kept even when
    // credentials are empty, hence the trailing space in "p 1 ". A direct connection gives "".
    std::string text = *got ? (*got)->host + " " + (*got)->port + " " + (*got)->credentials : "";
    EXPECT_EQ(text, row.want);
  }
}

}  // namespace
}  // namespace tessal::api
