#pragma once
// The older desired-state events that the cloud could send unsigned are
// refused: nothing is applied or answered, and each is logged and audited
// with a preview of its payload in which secret values are masked.

#include <string>
#include <string_view>

namespace tessal::sync {

inline constexpr size_t kPreviewBytes = 256;

// The payload with the value of every object member, at any depth, whose
// key names a secret replaced by "<redacted>", cut to kPreviewBytes followed
// by "…" when longer. A payload that is not JSON is shown as "<redacted>"
// whole: it cannot be searched for secrets.
std::string payloadPreview(std::string_view raw);

}  // namespace tessal::sync
