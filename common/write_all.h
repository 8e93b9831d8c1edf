#pragma once
// Writing a whole buffer to a descriptor.

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal {

// Writes all of `bytes` to fd, continuing after short writes and EINTR.
// `path` only names the file in the error: "write <path>: <reason>" (see
// os_error.h).
[[nodiscard]] Status writeAll(int fd, std::string_view bytes, std::string_view path);

}  // namespace tessal
