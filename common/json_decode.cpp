/*
 * Reads typed fields from a parsed ordered_json object the way Go's encoding/json fills a struct
 * field. Names match under Go's ASCII case folding, the last matching member wins, and a null or
 * absent field gives an empty optional or nullptr rather than an error. Each getter finds the
 * member with field, checks its kind, and builds the Go-worded error from kindName and typeError.
 * The text array and map getters decode each element through textElement, so a null element
 * becomes an empty string.
 */
#include "common/json.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/utf8.h"

namespace tessal::json {

namespace {

using nlohmann::ordered_json;

// The rune at s[i] under Go's case folding onto ASCII, advancing i. Invalid
// bytes map outside the Unicode range so they only equal themselves.
uint32_t foldedRune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return (b >= 'a' && b <= 'z') ? b - ('a' - 'A') : b;
  }
  // Non-ASCII runes other than the two below are compared by code point as they are, so U+00E9 and
  // U+00C9 stay different.
  uint32_t cp = 0;
  size_t len = utf8::validRuneLength(s, i, cp);
  if (len == 0) {
    ++i;
    return 0x110000 + b;
  }
  i += len;
  if (cp == 0x212A) return 'K';  // KELVIN SIGN
  if (cp == 0x017F) return 'S';  // LATIN SMALL LETTER LONG S
  return cp;
}

// The JSON kind as Go names it in decoding errors.
const char* kindName(const ordered_json& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::boolean: return "bool";
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float: return "number";
    case nlohmann::detail::value_t::string: return "string";
    case nlohmann::detail::value_t::array: return "array";
    case nlohmann::detail::value_t::object: return "object";
    default: return "null";
  }
}

Error typeError(std::string_view what, std::string_view name, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, name, type));
}

// A text element of an array or map: null decodes as "", like Go leaving a
// string at its zero value.
Result<std::string> textElement(const ordered_json& v, std::string_view name) {
  if (v.is_null()) return std::string();
  // `name` is the enclosing field, so an element error points at the array or map, not at the
  // element's index or key.
  if (!v.is_string()) return fail(typeError(kindName(v), name, "string"));
  return v.get<std::string>();
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  size_t i = 0;
  size_t j = 0;
  // The two positions advance separately because a folded rune can take a different number of
  // bytes on each side: the Kelvin sign's three bytes match the single byte of k. Both strings
  // must run out together, so "image" and "images" differ.
  while (i < a.size() && j < b.size()) {
    if (foldedRune(a, i) != foldedRune(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

const ordered_json* field(const ordered_json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const ordered_json* found = nullptr;
  // Every member is visited and a later match replaces an earlier one, so
  // {"IMAGE":"b","image":"a"} yields "a". The result therefore depends on members being in the
  // order the parser left them.
  for (const auto& [key, value] : object.get_ref<const ordered_json::object_t&>()) {
    if (equalFold(key, name)) found = &value;
  }
  return found;
}

Result<std::optional<std::string>> getString(const ordered_json& object, std::string_view name) {
  const ordered_json* v = field(object, name);
  // An absent member and an explicit null both give nullopt, while "" is a value.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return fail(typeError(kindName(*v), name, "string"));
  return v->get<std::string>();
}

Result<std::optional<int64_t>> getInt64(const ordered_json& object, std::string_view name) {
  const ordered_json* v = field(object, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // is_number_integer is also true for unsigned values, hence the second test. The parser stores
  // non-negative integer literals as unsigned, so only negative ones take this branch.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // Unsigned values above 9223372036854775807 have no int64 form. For example,
    // 9223372036854775808 fails here, with its digits in the message.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
    return fail(typeError(fmt::format("number {}", u), name, "int64"));
  }
  if (v->is_number_float()) {
    // The reader keeps every integer literal that fits as an integer, so a
    // double here was written with a fraction or exponent, or is too large.
    double d = v->get<double>();
    std::string what = "number " + encode(*v);
    // The suffix is added only for a whole value below 2^64 in magnitude. 1e2 encodes as 100 and
    // gets the suffix, while 1.5 stays plain "number 1.5".
    if (std::trunc(d) == d && std::fabs(d) < 0x1p64) what += " written with a fraction or exponent";
    return fail(typeError(what, name, "int64"));
  }
  return fail(typeError(kindName(*v), name, "int64"));
}

Result<std::optional<bool>> getBool(const ordered_json& object, std::string_view name) {
  const ordered_json* v = field(object, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) return fail(typeError(kindName(*v), name, "bool"));
  return v->get<bool>();
}

// On success the pointer points into `object` and lives only as long as that document; nullptr
// stands for absent or null.
Result<const ordered_json*> getObject(const ordered_json& object, std::string_view name) {
  const ordered_json* v = field(object, name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return fail(typeError(kindName(*v), name, "object"));
  return v;
}

Result<const ordered_json*> getArray(const ordered_json& object, std::string_view name) {
  const ordered_json* v = field(object, name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) return fail(typeError(kindName(*v), name, "array"));
  return v;
}

Result<std::optional<std::vector<std::string>>> getStringArray(const ordered_json& object,
                                                               std::string_view name) {
  auto array = getArray(object, name);
  if (!array) return fail(array.error());
  // A null or absent array gives nullopt, while [] gives an empty vector, so callers can tell them
  // apart.
  if (*array == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve((*array)->size());
  for (const auto& element : **array) {
    auto text = textElement(element, name);
    if (!text) return fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

Result<std::optional<std::map<std::string, std::string>>> getStringMap(const ordered_json& object,
                                                                      std::string_view name) {
  auto map = getObject(object, name);
  if (!map) return fail(map.error());
  if (*map == nullptr) return std::nullopt;
  // std::map orders keys by byte value, so {"B":"2","A":"1"} comes out as A then B. Keys keep
  // their exact case.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : (*map)->get_ref<const ordered_json::object_t&>()) {
    auto text = textElement(value, name);
    if (!text) return fail(text.error());
    out[key] = std::move(*text);
  }
  return out;
}

Status expectObject(const ordered_json& value, std::string_view typeName) {
  // A null value passes as well as an object. The error names the given Go type rather than a
  // field.
  if (value.is_object() || value.is_null()) return {};
  return fail(fmt::format("json: cannot unmarshal {} into Go value of type {}", kindName(value),
                          typeName));
}

}  // namespace tessal::json
