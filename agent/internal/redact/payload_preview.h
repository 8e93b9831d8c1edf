#pragma once
// A short preview of a JSON payload from outside for the log and the audit
// trail, with secret values masked.

#include <string>
#include <string_view>

namespace tessal::redact {

inline constexpr size_t kPreviewBytes = 256;

// The payload with the value of every object member, at any depth, whose
// key names a secret replaced by "<redacted>", cut to kPreviewBytes followed
// by "…" when longer. A payload that is not JSON is shown as "<redacted>"
// whole: it cannot be searched for secrets.
std::string PayloadPreview(std::string_view raw);

}  // namespace tessal::redact
