/*
 * Turns a container instance's config_json text into a Spec. ParseSpec screens out blank text,
 * parses the JSON, then hands the document to decodeSpec. decodeSpec fills each field in turn
 * through the json:: helpers and the per-record decoders, and stops at the first field that fails.
 * Any failure from parsing or decoding comes back prefixed "parse spec: ", and the only check on
 * content is that image is not empty. decodeSecretField sits outside the unnamed namespace because
 * the header exports it for other specs whose entries have the same shape.
 */
#include "agent/internal/runtime/container/spec.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_records.h"

namespace tessal::container {
namespace {

using nlohmann::ordered_json;

// Each record decoder fills `out` field by field and returns the first failing Status; fields
// decoded before the failure stay assigned.
Status decodePortMap(const ordered_json& v, PortMap& out) {
  if (auto ok = json::assign(out.host, json::getInt64(v, "host")); !ok) return ok;
  return json::assign(out.container, json::getInt64(v, "container"));
}

Status decodeVolumeMount(const ordered_json& v, VolumeMount& out) {
  if (auto ok = json::assign(out.source, json::getString(v, "source")); !ok) return ok;
  if (auto ok = json::assign(out.target, json::getString(v, "target")); !ok) return ok;
  return json::assign(out.readOnly, json::getBool(v, "readOnly"));
}

Status decodeServiceSpec(const ordered_json& v, ServiceSpec& out) {
  if (auto ok = json::assign(out.name, json::getString(v, "name")); !ok) return ok;
  if (auto ok = json::assign(out.targetType, json::getString(v, "targetType")); !ok) return ok;
  if (auto ok = json::assign(out.targetPort, json::getInt64(v, "targetPort")); !ok) return ok;
  return json::assign(out.appPath, json::getString(v, "appPath"));
}

// Fields are read in a fixed order, so when several are wrong the error names the first one in
// this sequence: image, then env, then ports, and so on.
Status decodeSpec(const ordered_json& doc, Spec& spec) {
  if (auto ok = json::expectObject(doc, "container.Spec"); !ok) return ok;
  if (auto ok = json::assign(spec.image, json::getString(doc, "image")); !ok) return ok;
  if (auto ok = json::assign(spec.env, json::getStringMap(doc, "env")); !ok) return ok;

  if (auto ok = json::assign(spec.ports, json::getRecords<PortMap>(doc, "ports", "container.PortMap", decodePortMap));
      !ok)
    return ok;
  if (auto ok = json::assign(spec.volumes,
                             json::getRecords<VolumeMount>(doc, "volumes", "container.VolumeMount", decodeVolumeMount));
      !ok)
    return ok;

  if (auto ok = json::assign(spec.network, json::getString(doc, "network")); !ok) return ok;
  if (auto ok = json::assign(spec.cmd, json::getStringArray(doc, "cmd")); !ok) return ok;
  if (auto ok = json::assign(spec.labels, json::getStringMap(doc, "labels")); !ok) return ok;

  if (auto ok = json::assign(
          spec.services, json::getRecords<ServiceSpec>(doc, "services", "container.ServiceSpec", decodeServiceSpec));
      !ok) {
    return ok;
  }
  // decodeSecretField is declared in the header, which is why it can be named here before its
  // definition further down.
  if (auto ok = json::assign(spec.secretsSchema, json::getRecords<SecretField>(
                                                     doc, "secretsSchema", "container.SecretField", decodeSecretField));
      !ok) {
    return ok;
  }

  // The disk minimum is the one key spelled in snake case; a missing or null value leaves 0.
  return json::assign(spec.minDiskMb, json::getInt64(doc, "min_disk_mb"));
}

// Also true for empty text, since find_first_not_of then finds nothing and returns npos.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

}  // namespace

Status decodeSecretField(const ordered_json& v, SecretField& out) {
  if (auto ok = json::assign(out.key, json::getString(v, "key")); !ok) return ok;
  if (auto ok = json::assign(out.length, json::getInt64(v, "length")); !ok) return ok;
  return json::assign(out.charset, json::getString(v, "charset"));
}

Result<Spec> ParseSpec(std::string_view configJson) {
  // Checked before parsing so that blank text yields the ErrEmptySpec sentinel, which callers can
  // test with is(), rather than a parse error.
  if (blank(configJson)) return fail(Error(ErrEmptySpec));
  auto doc = json::parse(configJson);
  if (!doc) return fail(wrap("parse spec", std::move(doc.error())));
  Spec spec;
  if (auto ok = decodeSpec(*doc, spec); !ok) return fail(wrap("parse spec", std::move(ok.error())));
  // Checked only after decoding, so "{}", a top-level null and an empty "image" all end here with
  // the same message.
  if (spec.image.empty()) return fail("spec.image is required");
  return spec;
}

}  // namespace tessal::container
