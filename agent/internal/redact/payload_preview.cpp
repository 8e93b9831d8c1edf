#include "agent/internal/redact/payload_preview.h"

#include "agent/internal/redact/redact.h"
#include "common/json.h"
#include "common/text_preview.h"

namespace tessal::redact {
namespace {

constexpr std::string_view kRedacted = "<redacted>";
// Far deeper than any real payload; deeper ones are not walked.
constexpr int kMaxPreviewDepth = 64;

void redactSecrets(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (IsSecretKey(key)) {
        member = kRedacted;
      } else {
        redactSecrets(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) redactSecrets(element);
  }
}

}  // namespace

std::string PayloadPreview(std::string_view raw) {
  auto doc = json::parse(raw, {.maxDepth = kMaxPreviewDepth});
  if (!doc) return std::string(kRedacted);
  // Written as a map, keys in ascending order.
  nlohmann::json value(*doc);
  redactSecrets(value);
  return textPreview(json::encode(value), kPreviewBytes);
}

}  // namespace tessal::redact
