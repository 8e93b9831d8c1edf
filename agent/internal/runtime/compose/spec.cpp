/*
 * Decodes a compose instance's config_json into a Spec. ParseSpec refuses blank text, parses the
 * JSON, and hands the document to decodeSpec. decodeSpec reads one key after another and stops at
 * the first one that fails. The list-valued keys go through getRecords with a decoder per record.
 * Errors from parsing or decoding come back wrapped in "parse compose spec".
 */
#include "agent/internal/runtime/compose/spec.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_records.h"
#include "common/trim_space.h"

namespace tessal::compose {
namespace {

using nlohmann::ordered_json;

// Fills one record of the "services" list. The first key that fails returns its status at once, so
// the fields after it keep their defaults.
Status decodeService(const ordered_json& v, ServiceSpec& out) {
  if (auto ok = tessal::json::assign(out.name, tessal::json::getString(v, "name")); !ok) return ok;
  if (auto ok = tessal::json::assign(out.targetService, tessal::json::getString(v, "targetService")); !ok) return ok;
  if (auto ok = tessal::json::assign(out.targetPort, tessal::json::getInt64(v, "targetPort")); !ok) return ok;
  return tessal::json::assign(out.appPath, tessal::json::getString(v, "appPath"));
}

// Refuses a document that is not an object before any key is read. From then on, the fields are
// assigned in declaration order.
Status decodeSpec(const ordered_json& doc, Spec& spec) {
  if (auto ok = tessal::json::expectObject(doc, "compose.Spec"); !ok) return ok;
  if (auto ok = tessal::json::assign(spec.composeBody, tessal::json::getString(doc, "compose_body")); !ok) return ok;
  if (auto ok = tessal::json::assign(spec.primaryService, tessal::json::getString(doc, "primary_service")); !ok) {
    return ok;
  }
  if (auto ok = tessal::json::assign(spec.primaryPort, tessal::json::getInt64(doc, "primary_port")); !ok) return ok;
  if (auto ok = tessal::json::assign(spec.imageDigests, tessal::json::getStringMap(doc, "image_digests")); !ok) {
    return ok;
  }
  // Each secret field is decoded by the container spec's own decoder, so both drivers read a
  // secret field the same way.
  if (auto ok = tessal::json::assign(spec.secretsSchema,
                                     tessal::json::getRecords<container::SecretField>(
                                         doc, "secrets_schema", "container.SecretField", container::decodeSecretField));
      !ok) {
    return ok;
  }
  // Each service record goes through decodeService above.
  if (auto ok = tessal::json::assign(
          spec.services, tessal::json::getRecords<ServiceSpec>(doc, "services", "compose.ServiceSpec", decodeService));
      !ok) {
    return ok;
  }
  if (auto ok = tessal::json::assign(spec.config, tessal::json::getStringMap(doc, "config")); !ok) return ok;
  if (auto ok = tessal::json::assign(spec.bodyValues, tessal::json::getStringMap(doc, "body_values")); !ok) return ok;
  if (auto ok = tessal::json::assign(spec.secretEnvKeys, tessal::json::getStringArray(doc, "secret_env_keys")); !ok) {
    return ok;
  }
  if (auto ok = tessal::json::assign(spec.allowUnpinnedImages, tessal::json::getBool(doc, "allow_unpinned_images"));
      !ok) {
    return ok;
  }
  if (auto ok = tessal::json::assign(spec.envFile, tessal::json::getString(doc, "env_file")); !ok) return ok;
  // min_disk_mb is the last key, so its status is the result of the whole decode.
  return tessal::json::assign(spec.minDiskMb, tessal::json::getInt64(doc, "min_disk_mb"));
}

}  // namespace

Result<Spec> ParseSpec(std::string_view configJson) {
  // Blank text is caught before parsing, so "" and white space give ErrEmptySpec rather than a
  // JSON error.
  if (trimSpace(configJson).empty()) return fail(Error(ErrEmptySpec));
  auto doc = tessal::json::parse(configJson);
  // Gives, for "{", "parse compose spec: unexpected end of JSON input".
  if (!doc) return fail(wrap("parse compose spec", std::move(doc.error())));
  Spec spec;
  // A partly filled spec is dropped; a Spec is returned only when every key decodes.
  if (auto ok = decodeSpec(*doc, spec); !ok) return fail(wrap("parse compose spec", std::move(ok.error())));
  return spec;
}

}  // namespace tessal::compose
