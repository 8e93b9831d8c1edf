#pragma once
// Reading a JSON request body the way the local API's clients expect: the
// first JSON value of the body, read through the route's byte limit;
// whatever follows that value is ignored. Texts of the errors:
//   "EOF"              empty body (or only white space)
//   "unexpected EOF"   the body, or the limit, ends inside the first value
//   the reader's syntax errors, e.g. "invalid character 'x' looking for beginning of value"
//   the transport's error when the body cannot be read

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/ipc/request.h"
#include "common/error.h"

namespace tessal::ipc {

[[nodiscard]] Result<nlohmann::ordered_json> decodeFirstValue(std::string_view text);

// Reads at most `limit` bytes of the body and decodes its first value.
[[nodiscard]] Result<nlohmann::ordered_json> decodeBody(const Request& req, size_t limit);

}  // namespace tessal::ipc
