#pragma once
// Reading a manifest into a generic tree: YAML (JSON being the YAML subset it
// is) becomes nlohmann values. Plain scalars are typed by their spelling,
// quoted ones are always text, and every mapping key becomes its text form at
// every depth (8080 -> "8080", true -> "true").

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::manifest {

// The YAML merge key. The reader does not merge, so a value given through it
// would be seen by some readers of a manifest and not by others: a key "<<"
// (quoted or not) is refused wherever it appears.
inline constexpr std::string_view kMergeKey = "<<";
inline constexpr std::string_view kMergeKeyRefused = "merge key \"<<\" is not allowed";

// The kind of the error of a text that holds several documents where one is
// read; its message is the sentinel's text.
inline constexpr Sentinel ErrSeveralDocuments{"more than one YAML document"};

// Which documents of a text a reading takes: the first (the others count
// only toward the size bound), or the only one, refusing a second.
enum class Documents { First, One };

// The first document as a tree. An empty document is an empty mapping.
// Errors are the reader's own text ("yaml: line 3, column 1: ..."), a
// top-level value that is not a mapping, a repeated key, a merge key ("yaml:
// line 4, column 3: merge key \"<<\" is not allowed"), or the refusals of the
// pre-pass (yaml_scan.h: the size bound, line breaks only some readers
// honour, keys that are not scalars) before any tree is built; the caller
// adds "manifest parse: ".
[[nodiscard]] Result<nlohmann::json> parseTree(std::string_view bytes);

// The same reading for any YAML text: null for an empty one (nothing but
// white space and comments), and any value at the top.
[[nodiscard]] Result<nlohmann::json> parseYAML(std::string_view bytes, Documents documents = Documents::First);

// True when a mapping at any depth of v has the key "<<".
bool holdsMergeKey(const nlohmann::json& v);

// The spellings of a plain scalar that mean null: "", "~", "null", "Null",
// "NULL".
bool isNullSpelling(std::string_view s);

// The member `name` of a mapping; nullptr when `v` is not a mapping or lacks
// it. A null member is returned as is.
const nlohmann::json* member(const nlohmann::json& v, std::string_view name);

// A member that is present and not null.
bool hasValue(const nlohmann::json& v, std::string_view name);

// member() when it is a mapping / a list, else nullptr.
const nlohmann::json* mappingAt(const nlohmann::json& v, std::string_view name);
const nlohmann::json* listAt(const nlohmann::json& v, std::string_view name);

// The member, or null when absent, so the scalar readers can take it.
const nlohmann::json& valueAt(const nlohmann::json& v, std::string_view name);

}  // namespace tessal::manifest
