/*
 * Turns YAML text into nlohmann values. parseYAML first runs scanYAML, whose refusals stop the
 * reading before any tree is built, then loads the text with yaml-cpp and copies the node graph
 * through Converter. Converter recurses through lists and mappings under a depth bound. It types
 * plain scalars by their spelling with resolvePlain and checks explicit standard tags in
 * resolveScalar. It also turns every mapping key into text, refusing repeats and the merge key.
 * The member, mappingAt, listAt and valueAt readers let callers probe the resulting tree without
 * throwing on unexpected shapes.
 */
#include "agent/internal/manifest/tree.h"

#include <charconv>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "agent/internal/manifest/scalars.h"
#include "agent/internal/manifest/yaml_scan.h"
#include "common/error.h"
#include "common/strconv.h"

namespace tessal::manifest {
namespace {

// yaml-cpp bounds nesting while parsing, but in the copy an alias adds the
// depth of the node it names to its own, so anchors naming each other nest
// deeper at every step.
constexpr int kMaxDepth = 2000;

// The long form of the standard tags: "!!int" arrives from yaml-cpp as this prefix followed by
// "int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

std::optional<bool> boolSpelling(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Text that parseInt refuses gets one more try as unsigned decimal: digits with an optional "+"
// only, so hex or a leading "-" never reaches from_chars. A value past uint64 returns nullopt, and
// resolvePlain then tries it as a float.
std::optional<nlohmann::json> intSpelling(std::string_view s) {
  if (auto n = strconv::parseInt(s)) return nlohmann::json(*n);
  // Beyond int64 but within uint64, written in plain decimal.
  std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  if (ec == std::errc() && end == digits.data() + digits.size()) return nlohmann::json(u);
  return std::nullopt;
}

// The regexes decide which spellings are floats, because from_chars alone would also take forms
// such as "inf" or "nan" without the leading dot. The dotted YAML forms are mapped by hand before
// from_chars runs.
std::optional<double> floatSpelling(std::string_view s) {
  static const RE2 kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  static const RE2 kInf(R"([-+]?\.(inf|Inf|INF))");
  static const RE2 kNaN(R"(\.(nan|NaN|NAN))");
  re2::StringPiece piece(s.data(), s.size());
  if (RE2::FullMatch(piece, kInf)) {
    return s.starts_with('-') ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (RE2::FullMatch(piece, kNaN)) return std::numeric_limits<double>::quiet_NaN();
  if (!RE2::FullMatch(piece, kFloat)) return std::nullopt;
  // from_chars refuses a leading "+", so it is stripped once the regex has accepted the whole
  // text.
  std::string_view body = s.starts_with('+') ? s.substr(1) : s;
  double f = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), f);
  // Out of range stays text, as Go's YAML reader leaves it.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return f;
}

// A plain scalar typed by its spelling (YAML 1.2 core schema; integers as Go's
// strconv reads them, so 0x1F and 0o17 are numbers).
nlohmann::json resolvePlain(const std::string& s) {
  if (isNullSpelling(s)) return nullptr;
  if (auto b = boolSpelling(s)) return *b;
  // Only text starting like a number is tried as one. "1.2.3" gets past this check but fails both
  // readers, so it stays text.
  if (!s.empty() && std::string_view("+-.0123456789").find(s[0]) != std::string_view::npos) {
    if (auto n = intSpelling(s)) return *n;
    if (auto f = floatSpelling(s)) return *f;
  }
  return s;
}

nlohmann::json resolveScalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // "!" is the tag yaml-cpp gives every quoted or block scalar.
  if (tag == "!") return text;
  // A "?" or empty tag marks a plain scalar. A tag outside the standard namespace, such as a local
  // "!foo", is ignored, and the text is typed as if plain.
  if (tag == "?" || tag.empty()) return resolvePlain(text);
  if (!tag.starts_with(kTagPrefix)) return resolvePlain(text);
  std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
  if (kind == "str") return text;
  // A standard tag other than str must agree with the spelling. "!!int abc" is refused, and
  // "!!float 3" is accepted and stored as 3.0. A kind matching none of the four tests, such as
  // "binary", is always refused.
  nlohmann::json v = resolvePlain(text);
  bool ok = (kind == "null" && v.is_null()) || (kind == "bool" && v.is_boolean()) ||
            (kind == "int" && v.is_number_integer()) || (kind == "float" && v.is_number());
  if (kind == "float" && v.is_number_integer()) v = v.get<double>();
  if (!ok) throw YAMLRefusal{fmt::format("{}cannot decode !!{} {}", markText(node.Mark()), kind, quote(text))};
  return v;
}

// Copies a loaded yaml-cpp node graph. depth grows by one at every step into a list item, key or
// value, and it is checked on entry to each node, so an alias that repeats a deep node still hits
// kMaxDepth.
class Converter {
 public:
  nlohmann::json value(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) throw YAMLRefusal{fmt::format("document nests deeper than {} levels", kMaxDepth)};
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return nullptr;
      case YAML::NodeType::Scalar: return resolveScalar(node);
      case YAML::NodeType::Sequence: {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& item : node) list.push_back(value(item, depth + 1));
        return list;
      }
      case YAML::NodeType::Map: return mapping(node, depth);
    }
    return nullptr;
  }

 private:
  // Keys take their text form, so a key written 8080 is found as "8080".
  nlohmann::json mapping(const YAML::Node& node, int depth) {
    nlohmann::json map = nlohmann::json::object();
    for (const auto& kv : node) {
      // Keys go through the same conversion and then toString, so 8080 and "8080" are one key, and
      // a null key such as ~ becomes "".
      std::string key = toString(value(kv.first, depth + 1));
      if (key == kMergeKey) throw YAMLRefusal{markText(kv.first.Mark()) + std::string(kMergeKeyRefused)};
      // Duplicates are found after conversion to text, so keys that differ only in quoting
      // collide.
      if (map.contains(key)) {
        throw YAMLRefusal{fmt::format("{}mapping key {} already defined", markText(kv.first.Mark()), quote(key))};
      }
      map[key] = value(kv.second, depth + 1);
    }
    return map;
  }
};

}  // namespace

bool isNullSpelling(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

Result<nlohmann::json> parseTree(std::string_view bytes) {
  auto tree = parseYAML(bytes);
  // A reading error passes through unchanged. An empty text reads as null, which parseTree alone
  // turns into an empty mapping.
  if (!tree) return tree;
  if (tree->is_null()) return nlohmann::json::object();
  if (!tree->is_object()) return fail("yaml: document is not a mapping");
  return tree;
}

Result<nlohmann::json> parseYAML(std::string_view bytes, Documents documents) {
  // The scan bounds what the copy below can grow to.
  auto scan = scanYAML(bytes);
  if (!scan) return fail(scan.error());
  // The scan counts every document, so Documents::One refuses a second one even though YAML::Load
  // below keeps only the first.
  if (documents == Documents::One && scan->documents > 1) return fail(Error(ErrSeveralDocuments));
  return readingYAML([&]() -> Result<nlohmann::json> { return Converter().value(YAML::Load(std::string(bytes)), 0); });
}

// Stops at the first "<<" found, searching objects and arrays depth-first.
bool holdsMergeKey(const nlohmann::json& v) {
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      if (key == kMergeKey || holdsMergeKey(member)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& element : v) {
      if (holdsMergeKey(element)) return true;
    }
  }
  return false;
}

const nlohmann::json* member(const nlohmann::json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

bool hasValue(const nlohmann::json& v, std::string_view name) {
  const auto* m = member(v, name);
  return m != nullptr && !m->is_null();
}

const nlohmann::json* mappingAt(const nlohmann::json& v, std::string_view name) {
  const auto* m = member(v, name);
  return m != nullptr && m->is_object() ? m : nullptr;
}

const nlohmann::json* listAt(const nlohmann::json& v, std::string_view name) {
  const auto* m = member(v, name);
  return m != nullptr && m->is_array() ? m : nullptr;
}

// The shared static null lets callers pass valueAt's result straight to the scalar readers
// whatever the shape of v. Because it is static, the reference remains valid after the call.
const nlohmann::json& valueAt(const nlohmann::json& v, std::string_view name) {
  static const nlohmann::json kNull;
  const auto* m = member(v, name);
  return m != nullptr ? *m : kNull;
}

}  // namespace tessal::manifest
