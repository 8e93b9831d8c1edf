#pragma once
// Number and boolean texts read the way Go's strconv reads them, so flags and
// YAML values written for the Go tools mean the same here.

#include <cstdint>
#include <expected>
#include <string_view>

namespace tessal::strconv {

enum class NumError { Syntax, Range };

// strconv.ParseInt(text, 0, 64): optional sign, "0x"/"0o"/"0b" prefixes, a
// bare leading "0" for octal, "_" only between digits.
std::expected<int64_t, NumError> parseInt(std::string_view text);

// strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
std::expected<bool, NumError> parseBool(std::string_view text);

}  // namespace tessal::strconv
