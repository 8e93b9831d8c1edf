#pragma once
// Reply forms of the local API: one JSON value and a line feed as
// "application/json", errors as {"error": text}, and the router's plain-text
// answers.

#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/ipc/request.h"
#include "common/error.h"

namespace tessal::ipc {

// Objects built as nlohmann::json are written with keys in ascending byte
// order and <, >, & escaped.
Response writeJSON(int status, const nlohmann::json& value);
// `encoded` is one JSON value already written by the JSON writer.
Response writeEncodedJSON(int status, std::string encoded);
Response writeErr(int status, std::string_view message);
inline Response writeErr(int status, const Error& err) { return writeErr(status, err.message()); }
Response writePlain(int status, std::string_view text);

}  // namespace tessal::ipc
