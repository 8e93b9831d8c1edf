/*
 * Serves the agent's own administration routes. Each handler takes the shared Deps and the
 * request, and answers through writeJSON, writeEncodedJSON or writeErr. The audit tail reads its
 * count with parseAuditTail, takes entries from the audit reader and joins their encoded lines
 * into one JSON array. The status route puts the stored settings, the audit counters, the list
 * sizes and a snapshot of the cloud link into one object. The settings route accepts two keys only
 * and audits both a stored and a failed write. It runs the change callback only after the store
 * succeeds.
 */
#include "agent/internal/ipc/system_routes.h"

#include <charconv>

#include <fmt/format.h>

#include "agent/internal/audit/line.h"
#include "agent/internal/ipc/body.h"
#include "agent/internal/ipc/reply.h"
#include "agent/internal/store/audit_index.h"
#include "common/json.h"
#include "common/json_records.h"

namespace tessal::ipc {
namespace {

// Count used whenever the "n" query is missing, not an integer or outside 1..1000.
constexpr int kDefaultTail = 50;

// Turns a failed list lookup into 0 instead of failing the whole status route; a list of 3 gives
// 3.
template <class List>
int64_t countOrZero(const Result<List>& list) {
  return list ? static_cast<int64_t>(list->size()) : 0;
}

// The cloud link as the status route reports it.
nlohmann::ordered_json cloudLinkJSON(const linkstate::LinkState* state) {
  // A null link state reports a default snapshot, so the route still answers without a cloud link;
  // the tests expect state "disabled", http_status 0 and since 0 then.
  const linkstate::Snapshot link = state != nullptr ? state->Get() : linkstate::Snapshot{};
  return {{"state", linkstate::name(link.phase)}, {"http_status", link.httpStatus}, {"since", link.since}};
}

}  // namespace

int parseAuditTail(std::string_view text) {
  int n = 0;
  // from_chars reads only a leading integer, so the end check below refuses trailing text: "3x"
  // gives 50, "-3", "0" and "5000" give 50, and "1000" stays 1000.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 1000) return kDefaultTail;
  return n;
}

Response adminAuditTail(const Deps& d, Request& req) {
  // Without an audit reader the route answers an empty array, not an error.
  if (d.audit == nullptr) return writeEncodedJSON(200, "[]");
  auto entries = d.audit->Tail(parseAuditTail(req.query("n")));
  if (!entries) return writeErr(500, entries.error());
  std::string out = "[";
  // Entries are emitted in the order Tail returns them.
  for (const audit::Entry& entry : *entries) {
    auto line = audit::encodeLine(entry);
    if (!line) return writeErr(500, line.error());
    // out starts as "[", so a size above 1 means an element is already written and needs a
    // separating comma.
    if (out.size() > 1) out += ',';
    out.append(*line, 0, line->size() - 1);  // without its line feed
  }
  out += ']';
  return writeEncodedJSON(200, std::move(out));
}

Response systemStatus(const Deps& d, Request&) {
  // A failure reading settings or audit counters fails the whole route with 500, while the list
  // counts below fall back to 0.
  auto settings = d.store->AllSystemSettings();
  if (!settings) return writeErr(500, settings.error());
  auto ops = store::AuditCounters(d.store);
  if (!ops) return writeErr(500, ops.error());
  auto power = settings->find("power_mode");
  auto security = settings->find("security_mode");
  // power_mode is true only for the exact text "true", so a stored "TRUE" reports false while
  // system_settings still shows the raw "TRUE"; security_mode is "" when the key is absent.
  return writeJSON(200, {{"agent_version", d.version},
                         {"system_settings", *settings},
                         {"power_mode", power != settings->end() && power->second == "true"},
                         {"security_mode", security != settings->end() ? security->second : ""},
                         {"counters",
                          {{"instances", countOrZero(d.store->ListInstances())},
                           {"domains", countOrZero(d.store->ListDomains())},
                           {"bindings", countOrZero(d.store->ListBindings())},
                           {"audit_ops", *ops}}},
                         {"cloud_link", cloudLinkJSON(d.cloudLink)},
                         {"audit_log_path", ""},
                         {"now", unixSeconds(d.clock->now())}});
}

Response adminSetSystemSetting(const Deps& d, Request& req) {
  auto body = decodeBody(req, kUnlimitedBody);
  if (!body) return writeErr(400, body.error());
  if (auto ok = json::expectObject(*body, "ipc.settingReq"); !ok) return writeErr(400, ok.error());
  std::string key, value;
  if (auto ok = json::assign(key, json::getString(*body, "key")); !ok) return writeErr(400, ok.error());
  if (auto ok = json::assign(value, json::getString(*body, "value")); !ok) return writeErr(400, ok.error());
  // Other keys are refused before anything is audited or stored, so a refused key leaves no audit
  // line and no callback; the value itself is not checked, so "banana" is stored.
  if (key != "power_mode" && key != "security_mode") {
    return writeErr(400, fmt::format("setting {} is not writable", quote(key)));
  }
  // The entry is built before the store call so that the failure and success paths record the same
  // op, target and params.
  audit::Entry entry{.Op = "system.setting.set",
                     .Target = key,
                     .Params = {{"key", key}, {"value", value}},
                     .ParamsSummary = "value=" + value};
  // On a failed store the entry carries the error message, is recorded, and no change callback
  // runs.
  if (auto stored = d.store->SetSystemSetting(key, value); !stored) {
    entry.Result = std::string(audit::ResultError);
    entry.ErrorMessage = stored.error().message();
    d.record(std::move(entry));
    return writeErr(500, stored.error());
  }
  entry.Result = std::string(audit::ResultOK);
  d.record(std::move(entry));
  // Runs after the write and its audit line, and only when callbacks are wired into Deps.
  if (d.callbacks != nullptr) d.callbacks->notifySystemSettingChanged(key);
  return writeJSON(200, {{"ok", true}, {"key", key}, {"value", value}});
}

// Answers "services": null when no lister is configured or it returns nothing, and an empty array
// when it returns an empty list.
Response adminListSystemdServices(const Deps& d, Request&) {
  std::optional<std::vector<system::ServiceInfo>> services;
  if (d.listHostServices) services = d.listHostServices();
  nlohmann::ordered_json list = nullptr;
  if (services) {
    list = nlohmann::ordered_json::array();
    for (const auto& info : *services) list.push_back(system::toJSON(info, false));
  }
  nlohmann::ordered_json out;
  out["services"] = std::move(list);
  return writeEncodedJSON(200, json::encode(out));
}

}  // namespace tessal::ipc
