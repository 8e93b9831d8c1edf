#pragma once
// SHA-256 of bytes as 64 lower-case hex digits.

#include <string>
#include <string_view>

namespace tessal {

std::string sha256Hex(std::string_view bytes);

}  // namespace tessal
