#pragma once
// Downloading a host-service program: GET over the HTTP client (redirects
// followed, at most 10), the body streamed through the atomic writer of
// common/ and into a SHA-256 at once, and the file renamed into place only
// when the digest is the expected one. Whatever fails, no partial file is left at the
// destination and an earlier file there stays as it was.

#include <sys/types.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::system {

inline constexpr std::chrono::seconds kDownloadTimeout{600};

// Errors: the transport's, "download <url>: HTTP <status>", the file
// system's, "download <url>: sha256 mismatch (got <hex>, want <hex>)".
[[nodiscard]] Status download(std::stop_token stop, const std::string& url, const std::string& destination,
                              std::string_view wantHex, mode_t mode,
                              std::chrono::milliseconds timeout = kDownloadTimeout);

}  // namespace tessal::system
