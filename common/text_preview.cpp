/*
 * Cuts a text to n bytes and marks the cut with an ellipsis.
 */
#include "common/text_preview.h"

namespace tessal {

std::string textPreview(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "…";
}

}  // namespace tessal
