#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::manifest {

// Decodes base64 as the cloud may send it: the text, trimmed of white space,
// as standard base64 with padding, else without, else the URL-safe alphabet
// with padding, else without. Line breaks inside are skipped. Error: "not
// valid base64".
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);

}  // namespace tessal::manifest
