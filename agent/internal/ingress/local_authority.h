#pragma once
// The proxy's local certificate authority, made by the agent rather than by
// Caddy: a root, and an intermediate under it that signs the certificates
// of the local names the proxy serves itself. Both carry name constraints,
// so that a user who trusts the root trusts it for names under "localhost"
// and loopback addresses only: whoever gets hold of a key can sign for no
// other site a browser would accept. Caddy takes the pair as its local
// authority ("pki" in the Caddyfile) and makes none of its own.
//
// The four files live in one folder of the agent (0700; keys 0600, written
// whole), which the proxy sees as kProxyAuthorityDir; the root's key may
// live in a folder of its own instead, which no proxy sees. A pair that is
// missing, unreadable, mismatched or within a month of its end is made anew;
// otherwise the same files are kept.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessal::ingress {

// Where the proxy reads the authority's files.
inline constexpr std::string_view kProxyAuthorityDir = "/etc/caddy/authority";

struct AuthorityFile {
  std::string name;     // "root.crt", "root.key", ...: in the folder (the root's key in its own)
  std::string content;  // PEM
  bool secret = false;  // a private key: mode 0600
};

struct LocalAuthority {
  // root.crt, root.key, intermediate.crt, intermediate.key, in that order.
  std::vector<AuthorityFile> files;
  // Hex of the SHA-256 of both certificates: changes whenever either does.
  std::string id;
};

// The names the authority may sign for, as an X.509 nameConstraints value.
inline constexpr std::string_view kLocalNameConstraints =
    "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// Reads the authority in `dir`, making what is missing or due. Errors name
// the file or the step ("make root certificate: ..."); never a key's bytes.
[[nodiscard]] Result<LocalAuthority> ensureLocalAuthority(
    const std::filesystem::path& dir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The same with the root's key in `rootKeyDir` (0700), apart from the
// folder a proxy sees. A root key an earlier version left in `dir` is moved
// there when `rootKeyDir` has none, or has one that does not match root.crt
// while it does, so the root stays the same; any other copy in `dir` is
// removed.
[[nodiscard]] Result<LocalAuthority> ensureLocalAuthority(
    const std::filesystem::path& dir, const std::filesystem::path& rootKeyDir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tessal::ingress
