#pragma once
// Go-compatible JSON text: the escaping and number forms of Go's
// encoding/json, so stored specs, audit lines, hashes and events match what
// peers expect byte for byte, and a reader with Go's decoding rules (keys
// matched without regard to letter case, last duplicate wins, unknown keys
// ignored, nesting capped).
//
// Values are nlohmann-json values. The flavour says how objects are written:
//   nlohmann::json          a map: members in ascending byte order of their names
//   nlohmann::ordered_json  a record: members in insertion order
// To nest a map inside a record, build the map as nlohmann::json and assign it;
// the conversion copies it in its (sorted) iteration order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::json {

// Appends s as a JSON string literal: "<", ">", "&" as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, control characters escaped, invalid UTF-8
// replaced by U+FFFD.
void appendString(std::string& out, std::string_view s);
std::string encodeString(std::string_view s);

// ---- Writer ----------------------------------------------------------------
//
// Compact form (no white space), strings as appendString writes them, numbers
// as Go writes them: integers in plain decimal; floating-point values in the
// shortest form that reads back the same, without exponent when
// 1e-6 <= |x| < 1e21 (so 3.0 is "3" and 1e20 is "100000000000000000000"),
// otherwise with one ("1e+21", "1e-7"); -0.0 is "-0".
//
// Go refuses NaN and infinities. tryEncode does the same ("json: unsupported
// value: NaN"); encode, which cannot fail, writes them as null, as
// JavaScript's JSON.stringify does. Binary values are refused the same way.
// Both recurse once per nesting level; values from parse() are capped by its
// maxDepth.
[[nodiscard]] Result<std::string> tryEncode(const nlohmann::json& v);
[[nodiscard]] Result<std::string> tryEncode(const nlohmann::ordered_json& v);
std::string encode(const nlohmann::json& v);
std::string encode(const nlohmann::ordered_json& v);

// A map written from a record: the object's members in ascending byte order
// of their names, each value as it is (a record nested inside keeps its own
// order). Anything that is not an object comes back unchanged.
nlohmann::ordered_json sortedMembers(nlohmann::ordered_json object);

// ---- Reader ----------------------------------------------------------------

struct ParseOptions {
  // Deepest nesting of arrays and objects accepted (Go's limit).
  int maxDepth = 10000;
  // Refuse any object, at any depth, with two members of exactly the same
  // name (for signed documents, where "last one wins" would let a reader and
  // a verifier see different values).
  bool rejectDuplicates = false;
};

// Parses one JSON value that fills the whole text (white space around it is
// allowed). Objects keep their members in document order. When a member name
// repeats exactly, the last one counts and takes the later position; names
// that differ only in letter case are all kept, so field() can match like Go.
// Strings: invalid UTF-8 and unpaired surrogate escapes become U+FFFD, as in
// Go. Numbers: non-negative integers that fit are unsigned, negative ones that
// fit are signed, anything else a double (an overflowing literal is an error).
// Error texts are Go's, e.g. "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value",
// "invalid character 'x' after top-level value",
// "json: nesting depth exceeds 10000", "json: duplicate member \"a\"".
// Runs in constant stack space whatever the nesting.
[[nodiscard]] Result<nlohmann::ordered_json> parse(std::string_view text, ParseOptions opts = {});

// ---- Decoding records ------------------------------------------------------
//
// Go's key matching for a record field: the value of the last member, in
// document order, whose name equals `name` exactly or without regard to
// letter case. Case folding covers ASCII letters and the two non-ASCII runes
// that fold onto them in Go (U+212A KELVIN SIGN ~ k, U+017F LONG S ~ s);
// other non-ASCII letters match only exactly. Returns nullptr when there is
// no such member or `object` is not an object. Members nobody asks for are
// simply ignored.
const nlohmann::ordered_json* field(const nlohmann::ordered_json& object, std::string_view name);

// The two names are equal under field()'s case folding.
bool equalFold(std::string_view a, std::string_view b);

// Typed getters for record fields, with Go's decoding errors. A member that is
// absent or null gives nullopt (nullptr for object and array). A value of the
// wrong type gives e.g. "json: cannot unmarshal number into field image of
// type string". getInt64 takes only integers written without fraction or
// exponent that fit in int64 ("json: cannot unmarshal number 1.5 into field
// port of type int64").
[[nodiscard]] Result<std::optional<std::string>> getString(const nlohmann::ordered_json& object,
                                                           std::string_view name);
[[nodiscard]] Result<std::optional<int64_t>> getInt64(const nlohmann::ordered_json& object,
                                                      std::string_view name);
[[nodiscard]] Result<std::optional<bool>> getBool(const nlohmann::ordered_json& object,
                                                  std::string_view name);
// Pointers into `object`; nullptr when absent or null.
[[nodiscard]] Result<const nlohmann::ordered_json*> getObject(const nlohmann::ordered_json& object,
                                                              std::string_view name);
[[nodiscard]] Result<const nlohmann::ordered_json*> getArray(const nlohmann::ordered_json& object,
                                                             std::string_view name);
// An array of texts (a null element gives ""), e.g. a command line. nullopt
// when absent or null, so callers can tell null from [].
[[nodiscard]] Result<std::optional<std::vector<std::string>>> getStringArray(
    const nlohmann::ordered_json& object, std::string_view name);
// An object of text to text (a null value gives ""), e.g. an environment.
// Its keys are matched exactly, like a Go map's.
[[nodiscard]] Result<std::optional<std::map<std::string, std::string>>> getStringMap(
    const nlohmann::ordered_json& object, std::string_view name);

// Succeeds when `value` can be decoded as a record: an object, or null (which
// Go decodes as "nothing set"). Otherwise e.g. "json: cannot unmarshal array
// into Go value of type <typeName>".
[[nodiscard]] Status expectObject(const nlohmann::ordered_json& value, std::string_view typeName);

}  // namespace tessal::json
