/*
 * Turns a signed mutation's params into a MutationParams by looking the op up in a fixed table
 * that lists, for each supported op, one reader per field it uses. Each reader copies one JSON
 * member into its field through json::assign, and the first reader that fails rejects the whole
 * params with a single "invalid params" message.
 */
#include "agent/internal/sync/mutation_params.h"

#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_records.h"

namespace tessal::sync {

namespace {

using Value = nlohmann::ordered_json;
using Reader = std::function<Status(const Value&, MutationParams&)>;

Reader text(std::string_view name, std::string MutationParams::*member) {
  return [name, member](const Value& doc, MutationParams& p) { return json::assign(p.*member, json::getString(doc, name)); };
}

// The members each op reads.
const std::map<std::string, std::vector<Reader>, std::less<>>& readers() {
  // The table is built on the first call and never destroyed, so it stays valid even while the
  // program exits.
  static const auto* table = [] {
    auto domain = text("domain", &MutationParams::domain);
    auto instanceID = text("instance_id", &MutationParams::instanceID);
    auto desiredState = text("desired_state", &MutationParams::desiredState);
    Reader clear = [](const Value& doc, MutationParams& p) { return json::assign(p.clear, json::getBool(doc, "clear")); };
    Reader localPort = [](const Value& doc, MutationParams& p) {
      return json::assign(p.localPort, json::getInt64(doc, "local_port"));
    };
    Reader userConfig = [](const Value& doc, MutationParams& p) -> Status {
      auto config = json::getObject(doc, "user_config");
      if (!config) return fail(config.error());
      // A null user_config leaves userConfig at its default.
      if (*config != nullptr) p.userConfig = **config;
      return {};
    };
    return new std::map<std::string, std::vector<Reader>, std::less<>>{
        {"domain.upsert", {domain, text("desired_status", &MutationParams::desiredStatus)}},
        {"domain.delete", {domain}},
        {"domain.set_basic_auth",
         {domain, text("username", &MutationParams::username), text("password", &MutationParams::password), clear}},
        {"binding.upsert", {domain, instanceID, text("service", &MutationParams::service), localPort}},
        {"binding.delete", {domain}},
        {"instance.delete", {instanceID}},
        {"instance.set_state", {instanceID, desiredState}},
        {"instance.upsert",
         {instanceID, text("template_id", &MutationParams::templateID), text("version", &MutationParams::version),
          desiredState, userConfig, text("manifest_b64", &MutationParams::manifestB64),
          text("manifest_sig_b64", &MutationParams::manifestSigB64)}},
    };
  }();
  return *table;
}

}  // namespace

Result<MutationParams> MutationParams::decode(const signedmut::Mutation& m) {
  auto op = readers().find(m.Op);
  if (op == readers().end()) return fail("unsupported op " + m.Op);
  Error invalid("invalid params for " + m.Op);
  // Absent params are rejected, but null params return all fields at their defaults;
  // instance.delete with null params yields an empty instanceID.
  if (!m.Params) return fail(invalid);
  MutationParams p;
  if (m.Params->is_null()) return p;
  if (!m.Params->is_object()) return fail(invalid);
  // Readers run in table order and stop at the first failure.
  for (const Reader& read : op->second) {
    if (!read(*m.Params, p)) return fail(invalid);
  }
  return p;
}

}  // namespace tessal::sync
