// The older desired-state events that the cloud could send unsigned are
// refused: nothing is applied or answered, and each is logged and audited
// with a preview of its payload in which secret values are masked.

#include "agent/internal/redact/payload_preview.h"
#include "agent/internal/sync/syncer.h"

namespace tessal::sync {

void Syncer::handleRefusedEvent(std::string_view event, const std::vector<std::string>& args) {
  const std::string preview = args.empty() ? "" : redact::PayloadPreview(args.front());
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
