#include "agent/internal/sync/refused_events.h"

#include "agent/internal/api/ws_url.h"
#include "agent/internal/redact/redact.h"
#include "agent/internal/sync/syncer.h"
#include "common/json.h"

namespace tessal::sync {

namespace {

constexpr std::string_view kRedacted = "<redacted>";
// Far deeper than any real payload; deeper ones are not walked.
constexpr int kMaxPreviewDepth = 64;

void redactSecrets(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (redact::IsSecretKey(key)) {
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

std::string payloadPreview(std::string_view raw) {
  auto doc = json::parse(raw, {.maxDepth = kMaxPreviewDepth});
  if (!doc) return std::string(kRedacted);
  // Written as a map, keys in ascending order.
  nlohmann::json value(*doc);
  redactSecrets(value);
  return api::trim(json::encode(value), kPreviewBytes);
}

void Syncer::handleRefusedEvent(std::string_view event, const std::vector<std::string>& args) {
  const std::string preview = args.empty() ? "" : payloadPreview(args.front());
  log_.warn("security: denied inbound desired-state event", {{"event", event}, {"payload", preview}});
  audit::Entry entry;
  entry.Op = "security.deny";
  entry.Actor = "backend";
  entry.Target = std::string(event);
  entry.Result = std::string(audit::ResultDenied);
  entry.Params = {{"event", std::string(event)}, {"payload_preview", preview}};
  entry.ParamsSummary = "inbound desired-state event blocked";
  (void)audit::Append(audit_, std::move(entry));
}

}  // namespace tessal::sync
