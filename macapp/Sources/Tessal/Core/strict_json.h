#pragma once
// Strict decoding for the records the app reads (cloud answers, its own
// stored files), on top of json::parse:
//   - keys match exactly (not Go's case-insensitive rule of json::field);
//   - a missing or null optional key gives none; a missing required key
//     fails ("missing key \"id\"");
//   - a present key of another JSON type fails the whole decode
//     ("key \"expires_at\": expected number, found string");
//   - an integer must be integral and in range of its type (2.0 is 2; 2.5
//     and 300 for a uint8_t fail); a floating-point field accepts integers.
// Other keys are ignored.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"

namespace tessal::app::strict {

using Json = nlohmann::ordered_json;

// Parses text whose top level must be an object ("expected object, found array").
[[nodiscard]] Result<Json> parseObject(std::string_view text);

[[nodiscard]] Result<std::optional<std::string>> optString(const Json& object, std::string_view key);
[[nodiscard]] Result<std::string> string(const Json& object, std::string_view key);
[[nodiscard]] Result<std::optional<bool>> optBool(const Json& object, std::string_view key);
[[nodiscard]] Result<bool> boolean(const Json& object, std::string_view key);
[[nodiscard]] Result<std::optional<double>> optNumber(const Json& object, std::string_view key);
[[nodiscard]] Result<double> number(const Json& object, std::string_view key);
// Pointers into object; nullptr when absent or null.
[[nodiscard]] Result<const Json*> optObject(const Json& object, std::string_view key);
[[nodiscard]] Result<const Json*> optArray(const Json& object, std::string_view key);
// A required object member (never nullptr).
[[nodiscard]] Result<const Json*> object(const Json& object, std::string_view key);

// Integers of the range [min, max] (within that of int64_t).
[[nodiscard]] Result<std::optional<int64_t>> optIntegerIn(const Json& object, std::string_view key, int64_t min,
                                                          int64_t max);

// Unsigned 64-bit integers over their whole range (beyond that of int64_t);
// negative numbers fail. unsignedValue reads a value itself (a map's
// member), naming `key` in its errors.
[[nodiscard]] Result<uint64_t> unsignedValue(const Json& value, std::string_view key);
[[nodiscard]] Result<std::optional<uint64_t>> optUnsigned(const Json& object, std::string_view key);
[[nodiscard]] Result<uint64_t> unsignedInteger(const Json& object, std::string_view key);

// Reads the string member of each key into its field of out, in the order
// given, as string() and optString() read them; the first failure stops.
//   strict::optStrings(json, device, {{"name", &Device::name}, {"type", &Device::type}})
template <class T>
[[nodiscard]] Status strings(const Json& object, T& out,
                             std::initializer_list<std::pair<const char*, std::string T::*>> fields);
template <class T>
[[nodiscard]] Status optStrings(const Json& object, T& out,
                                std::initializer_list<std::pair<const char*, std::optional<std::string> T::*>> fields);

// Text that must be a JSON array each of whose elements decodes with
// decodeOne(const Json&) -> Result<T>; one bad element fails all.
template <class T, class DecodeOne>
[[nodiscard]] Result<std::vector<T>> decodeList(std::string_view text, DecodeOne decodeOne);

template <class Int>
[[nodiscard]] Result<std::optional<Int>> optInteger(const Json& object, std::string_view key) {
  static_assert(std::numeric_limits<Int>::max() <= std::numeric_limits<int64_t>::max());
  auto v = optIntegerIn(object, key, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::nullopt;
  return static_cast<Int>(**v);
}

template <class Int>
[[nodiscard]] Result<Int> integer(const Json& object, std::string_view key) {
  auto v = optInteger<Int>(object, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return fail(Error("missing key " + quote(key)));
  return **v;
}

template <class T>
Status strings(const Json& object, T& out, std::initializer_list<std::pair<const char*, std::string T::*>> fields) {
  for (const auto& [key, field] : fields) {
    auto value = string(object, key);
    if (!value) return std::unexpected(value.error());
    out.*field = std::move(*value);
  }
  return {};
}

template <class T>
Status optStrings(const Json& object, T& out,
                  std::initializer_list<std::pair<const char*, std::optional<std::string> T::*>> fields) {
  for (const auto& [key, field] : fields) {
    auto value = optString(object, key);
    if (!value) return std::unexpected(value.error());
    out.*field = std::move(*value);
  }
  return {};
}

template <class T, class DecodeOne>
Result<std::vector<T>> decodeList(std::string_view text, DecodeOne decodeOne) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array()) return fail("expected array");
  std::vector<T> out;
  out.reserve(doc->size());
  for (const auto& element : *doc) {
    auto item = decodeOne(element);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace tessal::app::strict
