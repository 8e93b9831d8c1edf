#pragma once
// A template's compose body with each placeholder standing as a plain word
// while YAML reads it, and the placeholders put back into the tree read.
//
// The word is one the text does not hold otherwise, so that YAML reads it
// the same wherever the template wrote it: unquoted, "${" would be structure
// inside "[...]" or "{...}". The same placeholder is the same word, so
// repeated keys stay repeated. The word begins with a letter that is no YAML
// escape, so a placeholder right after a "\" in a double-quoted text fails
// the reading (placeholderAfterEscape names it) rather than losing the
// word's first letter. unmaskPlaceholders puts the placeholders back into
// the tree read from the text, where placeValues (values.h) then fills them.
// YAML's escapes can spell a word the text does not hold ("qslp\x680z"):
// given `read`, the tree read from an earlier masking of the same body, the
// mark is one that no string or key of that tree holds either, so a word can
// only be one of the placeholders' (the words differ in their mark alone,
// which no escape adjoins).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/compose/body_placeholders.h"

namespace tessal::compose {

struct MaskedBody {
  std::string text;
  std::string mark;                       // every word begins with it
  std::vector<std::string> placeholders;  // word i is mark + i + "z"
};
MaskedBody maskPlaceholders(std::string_view body, const BodyValues& values,
                            const nlohmann::json* read = nullptr);
void unmaskPlaceholders(nlohmann::json& tree, const MaskedBody& masked);
// text (a refusal of the reading) with each word back as its placeholder.
std::string unmaskText(std::string_view text, const MaskedBody& masked);

// For a reading of masked.text that failed with `error`: "<name>: its
// placeholder follows a \"\\\" ..." when the reader refused the escape a
// placeholder's word made; nothing otherwise.
std::optional<std::string> placeholderAfterEscape(const MaskedBody& masked, std::string_view error);

}  // namespace tessal::compose
