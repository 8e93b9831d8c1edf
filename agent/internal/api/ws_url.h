#pragma once
// The websocket address of the cloud backend and the checks made on it
// before every dial.

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::api {

// The device endpoint under baseUrl: ws/wss (http becomes ws, https wss),
// the base path without trailing "/" followed by "/ws/devices/", and the
// base query with EIO=4, transport=websocket and, when not empty, the token,
// names in ascending order. Errors: "parse base url: ...",
// "unsupported scheme \"ftp\"".
[[nodiscard]] Result<std::string> buildWSURL(std::string_view baseUrl, std::string_view token);

// Tokens travel in clear only to this machine: a ws:// URL must name
// "localhost", "127.0.0.1" or "::1" (nothing else counts as local).
// Errors: "parse ws url: ...", "refusing plaintext ws:// to remote host
// \"10.0.0.5\" (use https/wss)".
[[nodiscard]] Status assertSecureWSTarget(std::string_view wsUrl);

// The URL with a non-empty "token" parameter replaced by "REDACTED", for the
// log. Empty when the text is not a URL, so a token never slips through.
std::string redactToken(std::string_view wsUrl);

}  // namespace tessal::api
