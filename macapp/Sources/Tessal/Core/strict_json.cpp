/*
 * Implements the strict getters. member() finds a key exactly and treats null like absence, and
 * each opt getter then returns none, the value, or a type-mismatch error. required() turns none
 * into a "missing key" error for the plain getters. The integer getters accept nlohmann's three
 * number kinds (unsigned, signed and float) and check each one for integrality and range on its
 * own terms before converting it.
 */
#include "Core/strict_json.h"

#include <cmath>

#include "common/json.h"

namespace tessal::app::strict {

namespace {

// All three numeric kinds print as "number", so messages do not depend on how the parser stored a
// number; any other kind prints as "value".
const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

Error mismatch(std::string_view key, std::string_view want, const Json& got) {
  return Error("key " + quote(key) + ": expected " + std::string(want) + ", found " + typeName(got));
}

Error missing(std::string_view key) { return Error("missing key " + quote(key)); }

// The member under exactly this key, or nullptr when absent or null.
const Json* member(const Json& object, std::string_view key) {
  // A non-object reads as having no members, so every getter on it gives none or missing.
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  // Null counts as absent, so a required key set to null fails with "missing key".
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
Result<T> required(Result<std::optional<T>> got, std::string_view key) {
  // A decode error passes through unchanged; only a clean none becomes missing.
  if (!got) return std::unexpected(got.error());
  if (!*got) return fail(missing(key));
  return std::move(**got);
}

}  // namespace

Result<Json> parseObject(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail(Error(std::string("expected object, found ") + typeName(*parsed)));
  return std::move(*parsed);
}

Result<std::optional<std::string>> optString(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return fail(mismatch(key, "string", *v));
  return v->get<std::string>();
}

Result<std::string> string(const Json& object, std::string_view key) { return required(optString(object, key), key); }

Result<std::optional<bool>> optBool(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) return fail(mismatch(key, "boolean", *v));
  return v->get<bool>();
}

Result<bool> boolean(const Json& object, std::string_view key) { return required(optBool(object, key), key); }

Result<std::optional<double>> optNumber(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number()) return fail(mismatch(key, "number", *v));
  // Any numeric kind converts, so an integer member 7 reads as 7.0.
  return v->get<double>();
}

Result<double> number(const Json& object, std::string_view key) { return required(optNumber(object, key), key); }

Result<const Json*> optObject(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v != nullptr && !v->is_object()) return fail(mismatch(key, "object", *v));
  // The pointer points into object, so it is valid only while object lives.
  return v;
}

Result<const Json*> optArray(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v != nullptr && !v->is_array()) return fail(mismatch(key, "array", *v));
  return v;
}

Result<const Json*> object(const Json& object, std::string_view key) {
  auto v = optObject(object, key);
  if (!v) return v;
  if (*v == nullptr) return fail(missing(key));
  return v;
}

Result<std::optional<int64_t>> optIntegerIn(const Json& object, std::string_view key, int64_t min, int64_t max) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  auto outOfRange = [&] { return Error("key " + quote(key) + ": number " + v->dump() + " out of range"); };
  // Non-negative literals are stored as unsigned. Comparing in uint64_t lets 9223372036854775808
  // fail against the int64_t max rather than wrap to a negative number.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return fail(outOfRange());
    return static_cast<int64_t>(u);
  }
  // Negative literals land here and both bounds apply, so -2147483649 fails for int32_t.
  if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    if (i < min || i > max) return fail(outOfRange());
    return i;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Integral floats are accepted, so 2.0 gives 2, while 2.5 fails here.
    if (std::trunc(d) != d) return fail(Error("key " + quote(key) + ": number " + v->dump() + " is not an integer"));
    // 2^63 itself does not fit; every double below it does.
    if (d < static_cast<double>(min) || d >= 9223372036854775808.0 || static_cast<int64_t>(d) > max) {
      // For example, 9.3e18 fails here, before a cast that would be undefined for a double out of
      // range.
      return fail(outOfRange());
    }
    return static_cast<int64_t>(d);
  }
  // Booleans, strings, arrays and objects fail; for example, true gives "expected integer, found
  // boolean".
  return fail(mismatch(key, "integer", *v));
}

// Unlike the member getters, this reads the value itself, so a null value fails as "expected
// integer, found null" instead of reading as none.
Result<uint64_t> unsignedValue(const Json& v, std::string_view key) {
  auto outOfRange = [&] { return Error("key " + quote(key) + ": number " + v.dump() + " out of range"); };
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    // Negative integers fail; -1 gives "number -1 out of range".
    if (v.get<int64_t>() < 0) return fail(outOfRange());
    return static_cast<uint64_t>(v.get<int64_t>());
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::trunc(d) != d) return fail(Error("key " + quote(key) + ": number " + v.dump() + " is not an integer"));
    // 2^64 itself does not fit; every double below it does.
    if (d < 0 || d >= 18446744073709551616.0) return fail(outOfRange());
    return static_cast<uint64_t>(d);
  }
  return fail(mismatch(key, "integer", v));
}

// member() settles absence and null first, so only a present value reaches unsignedValue.
Result<std::optional<uint64_t>> optUnsigned(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  auto got = unsignedValue(*v, key);
  if (!got) return std::unexpected(got.error());
  return *got;
}

Result<uint64_t> unsignedInteger(const Json& object, std::string_view key) {
  return required(optUnsigned(object, key), key);
}

}  // namespace tessal::app::strict
