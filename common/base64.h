#pragma once
// Standard base64 (RFC 4648 alphabet) as keys and signatures travel.

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal {

// Padded standard base64, the whole text; "illegal base64 data at input
// byte N" otherwise.
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);

std::string encodeBase64(std::string_view bytes);
// Without the trailing "=" padding (the fingerprint form).
std::string encodeBase64Unpadded(std::string_view bytes);
// The URL and file name alphabet ("-" and "_"), without padding.
std::string encodeBase64Url(std::string_view bytes);

}  // namespace tessal
