#pragma once
// Number and boolean texts read the way Go's strconv reads them, so flags and
// YAML values written for the Go tools mean the same here; and the one reader
// of plain decimal numbers (ports, status codes, counters, version parts).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

namespace tessal::strconv {

enum class NumError { Syntax, Range };

// strconv.ParseInt(text, 0, 64): optional sign, "0x"/"0o"/"0b" prefixes, a
// bare leading "0" for octal, "_" only between digits.
std::expected<int64_t, NumError> parseInt(std::string_view text);

// Whether a decimal text may start with "+" or "-".
enum class Sign { none, plusOrMinus };

// A whole text of ASCII decimal digits, with a sign where `sign` allows one:
// no base prefix, "_", space or "+-". Empty when anything else is in the
// text, when it holds more than `maxDigits` digits (leading zeros count) or
// when the value does not fit T. T is int or int64_t.
template <class T>
std::optional<T> parseDecimal(std::string_view text, Sign sign,
                              size_t maxDigits = std::numeric_limits<size_t>::max());

// strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
std::expected<bool, NumError> parseBool(std::string_view text);

}  // namespace tessal::strconv
