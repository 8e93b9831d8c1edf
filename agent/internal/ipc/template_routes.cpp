/*
 * Serves the routes an installed template's container calls about its own instance. Each handler
 * first turns the bearer secret into an instance id with requireTemplateAuth and answers 401 when
 * that fails. It then returns the instance object, stores an observed state or logs an event. The
 * state and event routes share decodeTextAndPayload: one named string field plus an optional
 * "payload" kept as re-encoded JSON text.
 */
#include "agent/internal/ipc/template_routes.h"

#include "agent/internal/ipc/body.h"
#include "agent/internal/ipc/instance_object.h"
#include "agent/internal/ipc/reply.h"
#include "agent/internal/redact/payload_preview.h"
#include "common/json.h"
#include "common/json_records.h"
#include "common/trim_space.h"

namespace tessal::ipc {
namespace {

using ordered_json = nlohmann::ordered_json;

// A record of a text field and a "payload" kept as JSON text ("" when
// absent; an explicit null is the text null).
struct TextAndPayload {
  std::string text;
  std::string payload;
};

Result<TextAndPayload> decodeTextAndPayload(const ordered_json& body, std::string_view textField,
                                            std::string_view typeName) {
  if (auto ok = json::expectObject(body, typeName); !ok) return fail(ok.error());
  TextAndPayload r;
  if (auto ok = json::assign(r.text, json::getString(body, textField)); !ok) return fail(ok.error());
  if (const ordered_json* payload = json::field(body, "payload"); payload != nullptr) {
    r.payload = json::encode(*payload);
  }
  return r;
}

}  // namespace

Result<std::string> requireTemplateAuth(const Deps& d, const Request& req) {
  const std::string header = req.header("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  // The scheme match is case-sensitive, so "bearer x" and "Basic ..." both give "missing bearer
  // token"; a bare "Bearer " passes here and fails the lookup as "invalid token".
  if (header.size() <= 6 || !std::string_view(header).starts_with(prefix)) return fail("missing bearer token");
  // Spaces and tabs around the secret are trimmed before the lookup, so "  secret \t" matches.
  auto id = d.store->LookupInstanceBySecret(std::string(trimSpace(std::string_view(header).substr(prefix.size()))));
  // Any lookup failure, unknown or replaced secret alike, is reported as "invalid token".
  if (!id) return fail("invalid token");
  return std::move(*id);
}

Response templateSelf(const Deps& d, Request& req) {
  auto id = requireTemplateAuth(d, req);
  if (!id) return writeErr(401, id.error());
  // A secret can still resolve to an id whose row is gone; then this read fails and the route
  // answers 500.
  auto instance = d.store->GetInstance(*id);
  if (!instance) return writeErr(500, instance.error());
  std::string object;
  // The tests show the object with secret env values redacted and the work state left out.
  instanceToMap(object, *instance);
  return writeEncodedJSON(200, std::move(object));
}

Response templateState(const Deps& d, Request& req) {
  auto id = requireTemplateAuth(d, req);
  if (!id) return writeErr(401, id.error());
  auto body = decodeBody(req, kTemplateBodyLimit);
  if (!body) return writeErr(400, body.error());
  auto state = decodeTextAndPayload(*body, "state", "ipc.stateReq");
  if (!state) return writeErr(400, state.error());
  if (auto stored = d.store->SetObservedState(*id, state->text, state->payload); !stored) {
    return writeErr(500, stored.error());
  }
  return writeJSON(200, {{"ok", true}});
}

Response templateEvent(const Deps& d, Request& req) {
  auto id = requireTemplateAuth(d, req);
  if (!id) return writeErr(401, id.error());
  auto body = decodeBody(req, kTemplateBodyLimit);
  if (!body) return writeErr(400, body.error());
  auto event = decodeTextAndPayload(*body, "type", "ipc.eventReq");
  if (!event) return writeErr(400, event.error());
  // Only the log sees the event: the payload goes through PayloadPreview, which the tests show cut
  // to 256 characters with secret values masked; nothing is stored.
  d.log.info("template event", {{"instance", *id}, {"type", event->text}, {"payload", redact::PayloadPreview(event->payload)}});
  return writeJSON(202, {{"ok", true}});
}

}  // namespace tessal::ipc
