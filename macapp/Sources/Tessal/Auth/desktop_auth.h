#pragma once
// The pieces of the browser sign-in (PKCE, method S256): the secret
// verifier and the state value, the verifier's challenge, and the check of
// the callback URL "tessal://auth/callback?code=…&state=…[&fp=…]".
//
// Verifier (32 bytes) and state (16 bytes) come from libsodium's random
// source as unpadded base64url (43 and 22 characters); when that source
// cannot be initialised they are none and no sign-in may start, since a
// predictable verifier or state would let another party finish it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessal::app {

namespace DesktopAuth {

// A browser sign-in in progress.
struct Pending {
  std::string verifier;
  std::string state;
  std::chrono::system_clock::time_point startedAt;
};

struct Callback {
  std::string code;   // never empty
  std::string state;  // never empty
  std::optional<std::string> fingerprint;

  bool operator==(const Callback&) const = default;
};

std::optional<std::string> makeVerifier();
std::optional<std::string> makeState();
// Base64url of the SHA-256 of the verifier's bytes (43 characters).
std::string challenge(std::string_view verifier);

// The callback's values when url is a sign-in callback, else none. The URL
// is split by RFC 3986 here, not by QUrl, which lower-cases the host (the
// route check is case-sensitive) and cannot tell an empty host from none:
//   - the scheme, lower-cased, is "tessal";
//   - "/" + host (when there is an authority, even an empty one) + path,
//     percent-decoded, with "//" folded to "/" in one left-to-right pass,
//     is exactly "/auth/callback";
//   - the first "code" and the first "state" query items have non-empty
//     values; the first "fp" with a value is the fingerprint. Values are
//     percent-decoded; "+" stays "+".
std::optional<Callback> parseCallback(std::string_view url);

}  // namespace DesktopAuth

}  // namespace tessal::app
