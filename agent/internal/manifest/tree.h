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

// The document as a tree. An empty document is an empty mapping. Errors are
// the reader's own text ("yaml: line 3, column 1: ..."), a top-level value
// that is not a mapping, a repeated key, a merge key ("yaml: line 4, column 3:
// merge key \"<<\" is not allowed"), or a document whose aliases expand past
// a fixed size; the caller adds "manifest parse: ".
[[nodiscard]] Result<nlohmann::json> parseTree(std::string_view bytes);

// The same reading for any YAML document: null for an empty one (nothing but
// white space and comments), and any value at the top.
[[nodiscard]] Result<nlohmann::json> parseYAML(std::string_view bytes);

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
