/*
 * Implements the administrative instance routes over the store. Each handler decodes and checks
 * its request, then calls the store. Changes and their failures are recorded through d.record,
 * except soft deletes. d.trigger wakes the reconciler after each stored change of the desired
 * state. The list route joins the store's kept per-row renderings, made by renderListObject, and
 * adds work_state from the reconciler's ActiveWork. Body and validation errors give 400, the
 * store's not-found error 404, and other store failures 500 except in the upsert route, which
 * answers 400.
 */
#include "agent/internal/ipc/instance_routes.h"

#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "agent/internal/instanceid/instance_id.h"
#include "agent/internal/ipc/body.h"
#include "agent/internal/ipc/enum_fields.h"
#include "agent/internal/ipc/instance_object.h"
#include "agent/internal/ipc/reply.h"
#include "common/json.h"
#include "common/json_records.h"

namespace tessal::ipc {
namespace {

using ordered_json = nlohmann::ordered_json;

// 404 for the store's not-found error, 500 for the rest.
Response readFailure(const Error& err) { return writeErr(is(err, store::ErrNotFound) ? 404 : 500, err); }

// The decoded upsert body; an empty string stands for a member that was absent or empty.
struct UpsertRequest {
  std::string id;
  std::string templateID;
  std::string runtime;
  std::string version;
  std::string desiredState;
  std::string config;  // the text to store; empty: none
};

// A body that is not an object fails with an error naming ipc.upsertReq. A member of the wrong
// type fails through assign, and the first failure is returned.
Result<UpsertRequest> decodeUpsert(const ordered_json& body) {
  if (auto ok = json::expectObject(body, "ipc.upsertReq"); !ok) return fail(ok.error());
  UpsertRequest r;
  for (auto [out, name] : {std::pair{&r.id, "id"}, {&r.templateID, "template_id"}, {&r.runtime, "runtime"},
                           {&r.version, "version"}, {&r.desiredState, "desired_state"}}) {
    if (auto ok = json::assign(*out, json::getString(body, name)); !ok) return fail(ok.error());
  }
  if (const ordered_json* config = json::field(body, "config"); config != nullptr && !config->is_null()) {
    // A JSON string is stored as its content, unchecked; any other value as
    // compact JSON with object keys in ascending order.
    r.config = config->is_string() ? config->get<std::string>() : json::encode(nlohmann::json(*config));
  }
  return r;
}

// The list object of one instance, without its work state, as the store
// keeps it for each row.
void renderListObject(std::string& out, const store::Instance& instance) { instanceToMap(out, instance); }

}  // namespace

Response adminListInstances(const Deps& d, Request&) {
  // The store returns each row's rendering without work_state, which is spliced in below.
  auto instances = d.store->RenderInstances(renderListObject);
  if (!instances) return writeErr(500, instances.error());
  std::optional<WorkState> work;
  // No reconciler, or no report from it, leaves every row without work_state.
  if (d.rec != nullptr) work = d.rec->ActiveWork();

  // Two bytes for the brackets, and per row its text plus 32 for the comma and a possible
  // work_state member. This only reserves space; the list grows past it if needed.
  size_t size = 2;
  for (const auto& instance : **instances) size += instance.Text->size() + 32;
  std::string list;
  list.reserve(size);
  list += '[';
  for (const auto& instance : **instances) {
    std::string_view workState;
    if (work) {
      // An empty active id means nothing is being applied, and it must not match a row. Applying
      // takes precedence over queued.
      if (!work->active.empty() && instance.ID == work->active) {
        workState = "applying";
      } else if (std::ranges::find(work->queued, instance.ID) != work->queued.end()) {
        workState = "queued";
      }
    }
    // A comma goes before every row but the first, since the list is only "[" until then.
    if (list.size() > 1) list += ',';
    if (workState.empty()) {
      list += *instance.Text;
    } else {
      // work_state sorts last: it goes just before the closing brace.
      list.append(*instance.Text, 0, instance.Text->size() - 1);
      list += ",\"work_state\":";
      json::appendString(list, workState);
      list += '}';
    }
  }
  list += ']';
  // The text is already encoded and is sent as it is.
  return writeEncodedJSON(200, std::move(list));
}

Response adminUpsertInstance(const Deps& d, Request& req) {
  auto body = decodeBody(req, kUpsertBodyLimit);
  if (!body) return writeErr(400, body.error());
  auto decoded = decodeUpsert(*body);
  if (!decoded) return writeErr(400, decoded.error());
  UpsertRequest& r = *decoded;
  // The presence check comes before the id's format check, so a missing id always gets this
  // message.
  if (r.id.empty() || r.templateID.empty()) return writeErr(400, "id and template_id are required");
  if (auto valid = instanceid::Validate(r.id); !valid) return writeErr(400, valid.error());
  // Defaults are filled before validation and auditing, so audit lines show "container" and
  // "installed" when the body left these out.
  if (r.runtime.empty()) r.runtime = store::RuntimeContainer;
  if (r.desiredState.empty()) r.desiredState = store::DesiredInstalled;

  store::Instance instance;
  instance.ID = r.id;
  instance.TemplateID = r.templateID;
  instance.Runtime = r.runtime;
  instance.Version = r.version;
  instance.DesiredState = r.desiredState;
  instance.ConfigJSON = r.config;
  // Each step runs only if the one before it passed, so stored holds the first failure. Enum
  // refusals and store failures are audited, unlike the decoding failures above.
  Status stored = checkEnumField("runtime", r.runtime, kRuntimes);
  if (stored) stored = checkEnumField("desired_state", r.desiredState, kDesiredStates);
  if (stored) stored = d.store->UpsertInstance(instance);
  if (!stored) {
    // The error line carries only template and state; the success line also carries runtime and
    // version.
    d.record({.Op = "instance.upsert",
              .Target = r.id,
              .Result = std::string(audit::ResultError),
              .Params = {{"template", r.templateID}, {"state", r.desiredState}},
              .ErrorMessage = stored.error().message()});
    return writeErr(400, stored.error());
  }
  d.record({.Op = "instance.upsert",
            .Target = r.id,
            .Result = std::string(audit::ResultOK),
            .Params = {{"template", r.templateID},
                       {"runtime", r.runtime},
                       {"state", r.desiredState},
                       {"version", r.version}},
            .ParamsSummary = fmt::format("template={} state={}", r.templateID, r.desiredState)});
  // The reconciler is woken only after the row is stored.
  d.trigger();
  return writeJSON(200, {{"ok", true}, {"id", r.id}});
}

Response adminDeleteInstance(const Deps& d, Request& req) {
  const std::string id = req.param("id");
  // Only the exact value "1" selects a hard delete; "hard=true" falls through to a soft delete.
  if (req.query("hard") == "1") {
    // The tests expect success for an unknown id here, so a hard delete of a missing row answers
    // 200 and is audited.
    if (auto deleted = d.store->DeleteInstance(id); !deleted) {
      d.record({.Op = "instance.delete",
                .Target = id,
                .Result = std::string(audit::ResultError),
                .ParamsSummary = "hard=true",
                .ErrorMessage = deleted.error().message()});
      return writeErr(500, deleted.error());
    }
    d.record({.Op = "instance.delete",
              .Target = id,
              .Result = std::string(audit::ResultOK),
              .ParamsSummary = "hard=true"});
    d.trigger();
    return writeJSON(200, {{"ok", true}, {"deleted", id}});
  }

  // A soft delete leaves the take-down and the row's removal to the
  // reconciler; it is not audited.
  if (auto marked = d.store->SetDesiredState(id, store::DesiredRemoved); !marked) {
    // An unknown id gives 404 through readFailure; nothing is triggered.
    return readFailure(marked.error());
  }
  d.trigger();
  return writeJSON(200, {{"ok", true}, {"marked_removed", id}});
}

Response adminSetInstanceState(const Deps& d, Request& req) {
  const std::string id = req.param("id");
  auto body = decodeBody(req, kStateBodyLimit);
  if (!body) return writeErr(400, body.error());
  if (auto ok = json::expectObject(*body, "ipc.stateReq"); !ok) return writeErr(400, ok.error());
  std::string state;
  if (auto ok = json::assign(state, json::getString(*body, "state")); !ok) return writeErr(400, ok.error());
  // "removed" is refused here; removal goes through DELETE.
  if (state != store::DesiredInstalled && state != store::DesiredStopped) {
    return writeErr(400, fmt::format("state must be 'installed' or 'stopped', got {}", quote(state)));
  }

  auto changed = d.store->SetDesiredState(id, state);
  // Not-found answers 404 without an audit line; other store failures are audited and answer 500.
  if (!changed && is(changed.error(), store::ErrNotFound)) return readFailure(changed.error());
  if (!changed) {
    d.record({.Op = "instance.set_state",
              .Target = id,
              .Result = std::string(audit::ResultError),
              .ParamsSummary = "state=" + state,
              .ErrorMessage = changed.error().message()});
    return writeErr(500, changed.error());
  }
  // The value tells whether the row changed. When it did not, the reply says noop and nothing is
  // audited or triggered.
  if (!*changed) return writeJSON(200, {{"ok", true}, {"id", id}, {"state", state}, {"noop", true}});
  d.record({.Op = "instance.set_state",
            .Target = id,
            .Result = std::string(audit::ResultOK),
            .ParamsSummary = "state=" + state});
  d.trigger();
  return writeJSON(200, {{"ok", true}, {"id", id}, {"state", state}});
}

Response adminTriggerReconcile(const Deps& d, Request&) {
  // Without a reconciler the route answers 503, and it audits nothing either way.
  if (d.rec == nullptr) return writeErr(503, "reconciler not wired");
  d.rec->Trigger();
  return writeJSON(200, {{"ok", true}, {"triggered", true}});
}

Response adminIssueSecret(const Deps& d, Request& req) {
  const std::string id = req.param("id");
  // Looked up first so an unknown id answers 404 through readFailure before any secret is made.
  auto instance = d.store->GetInstance(id);
  if (!instance) return readFailure(instance.error());
  auto secret = d.store->CreateInstanceSecret(id);
  if (!secret) {
    d.record({.Op = "instance.secret.issue",
              .Target = id,
              .Result = std::string(audit::ResultError),
              .ErrorMessage = secret.error().message()});
    return writeErr(500, secret.error());
  }
  // The secret travels only in this reply: never logged or audited. The
  // container gets it when the reconciler next applies the instance.
  d.record({.Op = "instance.secret.issue",
            .Target = id,
            .Result = std::string(audit::ResultOK),
            .ParamsSummary = "secret rotated"});
  // The reconciler is not triggered.
  return writeJSON(200, {{"ok", true}, {"instance_id", id}, {"secret", *secret}});
}

Response adminInstanceConfigInput(const Deps& d, Request& req) {
  const std::string id = req.param("id");
  auto instance = d.store->GetInstance(id);
  if (!instance) return readFailure(instance.error());
  nlohmann::json input = nlohmann::json::object();
  // Empty or unparsable config, a config that is not an object, and an __input that is absent or
  // not an object all leave input as {}.
  if (auto config = json::parse(instance->ConfigJSON); config && config->is_object()) {
    // The exact key, as a map lookup finds it.
    if (auto it = config->find("__input"); it != config->end() && it->is_object()) input = nlohmann::json(*it);
  }
  return writeJSON(200, {{"id", id}, {"input", input}});
}

// Examples: "+7" gives 7, "-4" and "0" give 1, "99999" gives 5000. "12x" gives 200 because the
// parse stops before the end, and "99999999999999999999" gives 200 because from_chars reports it
// out of range.
int parseLogTail(std::string_view text) {
  // Decimal with an optional sign; anything else, or a value beyond 64 bits,
  // is not a number.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  int64_t tail = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), tail);
  // digits.empty() covers both "" and a lone "+".
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return 200;
  return static_cast<int>(std::clamp<int64_t>(tail, 1, 5000));
}

Response adminInstanceLogs(const Deps& d, Request& req) {
  const std::string id = req.param("id");
  if (id.empty()) return writeErr(400, "instance id required");
  // The id and any given service are checked before the fetch.
  if (!logs::ValidName(id)) return writeErr(400, "invalid instance id");
  const std::string service = req.query("service");
  if (!service.empty() && !logs::ValidName(service)) return writeErr(400, "invalid service name");
  auto data = d.logs.Fetch({}, kLogsDeadline, id, service, parseLogTail(req.query("tail")), service.empty());
  // The logs package's no-container error answers 404; any other failure answers 500 with its
  // message.
  if (!data) return writeErr(is(data.error(), logs::ErrNoContainer) ? 404 : 500, data.error().message());
  nlohmann::json body = data->toJSON();
  // Added after toJSON, so it sets or replaces any instance member the fetched data has.
  body["instance"] = id;
  return writeJSON(200, body);
}

}  // namespace tessal::ipc
