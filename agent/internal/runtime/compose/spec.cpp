#include "agent/internal/runtime/compose/spec.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_records.h"
#include "common/trim_space.h"

namespace tessal::compose {
namespace {

using nlohmann::ordered_json;

Status decodeService(const ordered_json& v, ServiceSpec& out) {
  if (auto ok = json::assign(out.name, json::getString(v, "name")); !ok) return ok;
  if (auto ok = json::assign(out.targetService, json::getString(v, "targetService")); !ok) return ok;
  if (auto ok = json::assign(out.targetPort, json::getInt64(v, "targetPort")); !ok) return ok;
  return json::assign(out.appPath, json::getString(v, "appPath"));
}

Status decodeSpec(const ordered_json& doc, Spec& spec) {
  if (auto ok = json::expectObject(doc, "compose.Spec"); !ok) return ok;
  if (auto ok = json::assign(spec.composeBody, json::getString(doc, "compose_body")); !ok) return ok;
  if (auto ok = json::assign(spec.primaryService, json::getString(doc, "primary_service")); !ok) return ok;
  if (auto ok = json::assign(spec.primaryPort, json::getInt64(doc, "primary_port")); !ok) return ok;
  if (auto ok = json::assign(spec.imageDigests, json::getStringMap(doc, "image_digests")); !ok) return ok;
  if (auto ok = json::assign(spec.secretsSchema,
                             json::getRecords<container::SecretField>(doc, "secrets_schema", "container.SecretField",
                                                                      container::decodeSecretField));
      !ok) {
    return ok;
  }
  if (auto ok = json::assign(spec.services,
                             json::getRecords<ServiceSpec>(doc, "services", "compose.ServiceSpec", decodeService));
      !ok) {
    return ok;
  }
  if (auto ok = json::assign(spec.config, json::getStringMap(doc, "config")); !ok) return ok;
  if (auto ok = json::assign(spec.secretEnvKeys, json::getStringArray(doc, "secret_env_keys")); !ok) return ok;
  if (auto ok = json::assign(spec.allowUnpinnedImages, json::getBool(doc, "allow_unpinned_images")); !ok) return ok;
  if (auto ok = json::assign(spec.envFile, json::getString(doc, "env_file")); !ok) return ok;
  return json::assign(spec.minDiskMb, json::getInt64(doc, "min_disk_mb"));
}

}  // namespace

Result<Spec> ParseSpec(std::string_view configJson) {
  if (trimSpace(configJson).empty()) return fail(Error(ErrEmptySpec));
  auto doc = json::parse(configJson);
  if (!doc) return fail(wrap("parse compose spec", std::move(doc.error())));
  Spec spec;
  if (auto ok = decodeSpec(*doc, spec); !ok) return fail(wrap("parse compose spec", std::move(ok.error())));
  return spec;
}

}  // namespace tessal::compose
