#pragma once
// Short previews of texts that come from outside (answer bodies, payloads),
// for log lines and error texts that must stay small.

#include <string>
#include <string_view>

namespace tessal {

// The text cut to its first n bytes followed by "…" when it is longer.
std::string textPreview(std::string_view text, size_t n);

}  // namespace tessal
