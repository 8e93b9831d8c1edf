#pragma once
// A faster reader for envelopes of the usual form. json::parse keeps track of
// repeated member names and replaced bytes for every text it may meet; this
// one scans strings a word at a time, builds objects directly and leaves
// every unusual text to json::parse, so that one's answer (a value or an
// error) stays the only one anybody sees.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessal::signedmut {

// Objects with more members than this go to json::parse, which finds
// repeated names in linear time.
inline constexpr size_t kQuickMaxMembers = 32;

// The value of `text` when it is one json::parse(text, {maxDepth,
// rejectDuplicates = true}) reads without error, and is free of what this
// reader leaves to it: fractions and exponents, integers beyond 64 bits,
// invalid UTF-8, unpaired surrogate escapes and objects with over
// kQuickMaxMembers members. The value equals json::parse's, member order and
// number types included. nullopt for any other text.
std::optional<nlohmann::ordered_json> quickRead(std::string_view text, int maxDepth);

}  // namespace tessal::signedmut
