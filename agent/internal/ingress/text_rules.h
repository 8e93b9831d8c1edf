#pragma once
// The checks and text transforms that keep every rendered Caddyfile
// well-formed: each value taken from the store is either proven safe for the
// place it is written or kept out of the file.

#include <string>
#include <string_view>

namespace tessal::ingress {

// At most 253 bytes, two or more labels of 1-63 letters, digits and inner
// hyphens.
bool isValidDomain(std::string_view name);

// The path when it is 1-512 bytes, does not begin with "//" and is "/"
// followed by letters, digits and "._~-" (then also "/"); else "".
std::string sanitizeAppPath(std::string_view path);

// Every backslash doubled, then every double quote preceded by a backslash,
// for a text inside a double-quoted Caddyfile token.
std::string escape(std::string_view text);

// Reload output for an error text: only printable ASCII and line feeds,
// leading and trailing white space trimmed.
std::string sanitize(std::string_view output);

// "host:port" with a host of letters, digits, ".", "-" and "_" and a
// decimal port of 1-65535: the only upstream text written as it is stored.
bool isSafeUpstreamTarget(std::string_view target);

// Whether escape(text) stands in a quoted token as itself: no control byte
// (it would end the line) and no brace. Caddy fills "{env.X}" and the like in
// for every visitor, and "{$X}" before it splits the file into tokens, so a
// brace in a stored text could publish the proxy's environment or rewrite
// the file. The one rule for every free text the render quotes.
bool isQuotable(std::string_view text);

}  // namespace tessal::ingress
