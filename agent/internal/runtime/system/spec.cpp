/*
 * Decodes the JSON text of a system spec into a Spec and then validates it. decode parses the
 * text, and decodeSpec fills the members in a fixed order through the json record getters,
 * returning at the first error. Nested records go through getRecord or getRecords, each with its
 * own decoder, and both program flavours share decodeProgram. ParseSpec wraps decode errors as
 * "parse system spec" and then runs Spec::Validate. DetectFlavor calls decode alone and names the
 * first flavour it finds.
 */
#include "agent/internal/runtime/system/spec.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_records.h"

namespace tessal::system {
namespace {

using nlohmann::ordered_json;

// An array of integers; each element goes through the record getter so the
// number rules and error texts are the same as for a single field.
[[nodiscard]] Status integers(const ordered_json& object, std::string_view name, std::vector<int64_t>& out) {
  auto array = json::getArray(object, name);
  // When getArray yields no array, the function returns success and out keeps whatever it already
  // held.
  if (!array) return fail(std::move(array.error()));
  if (*array == nullptr) return {};
  for (const auto& element : **array) {
    // Each element is wrapped in a one-member object under the same name, so getInt64 rejects it
    // exactly as it would a single field, e.g. 80.5 fails as a number with a fraction.
    ordered_json holder = ordered_json::object();
    holder[std::string(name)] = element;
    auto value = json::getInt64(holder, name);
    if (!value) return fail(std::move(value.error()));
    // When getInt64 yields no value, 0 is stored for that element.
    out.push_back(value->value_or(0));
  }
  return {};
}

Status decodeFile(const ordered_json& v, FileSpec& out) {
  // json::assign stores a successful getter result in the member and returns its status; each
  // decoder stops at the first member that fails.
  if (auto ok = json::assign(out.path, json::getString(v, "path")); !ok) return ok;
  if (auto ok = json::assign(out.mode, json::getString(v, "mode")); !ok) return ok;
  return json::assign(out.content, json::getString(v, "content"));
}

Status decodeService(const ordered_json& v, ServiceSpec& out) {
  if (auto ok = json::assign(out.name, json::getString(v, "name")); !ok) return ok;
  if (auto ok = json::assign(out.targetType, json::getString(v, "target_type")); !ok) return ok;
  if (auto ok = json::assign(out.targetPort, json::getInt64(v, "target_port")); !ok) return ok;
  return json::assign(out.appPath, json::getString(v, "app_path"));
}

// The members both program flavours share.
template <class T>
Status decodeProgram(const ordered_json& v, T& out) {
  // Templated so that HostServiceSpec and ManagedServiceSpec, which repeat these seven members,
  // decode them through one body.
  if (auto ok = json::assign(out.kind, json::getString(v, "kind")); !ok) return ok;
  if (auto ok = json::assign(out.binary, json::getString(v, "binary")); !ok) return ok;
  if (auto ok = json::assign(out.binaryUrl, json::getString(v, "binary_url")); !ok) return ok;
  if (auto ok = json::assign(out.binaryDigest, json::getString(v, "binary_digest")); !ok) return ok;
  if (auto ok = json::assign(out.archive, json::getString(v, "archive")); !ok) return ok;
  if (auto ok = json::assign(out.args, json::getStringArray(v, "args")); !ok) return ok;
  return json::assign(out.env, json::getStringMap(v, "env"));
}

Status decodeHostService(const ordered_json& v, HostServiceSpec& out) {
  if (auto ok = decodeProgram(v, out); !ok) return ok;
  return json::assign(out.dataDir, json::getString(v, "data_dir"));
}

Status decodeHardware(const ordered_json& v, Hardware& out) {
  if (auto ok = json::assign(out.groups, json::getStringArray(v, "groups")); !ok) return ok;
  return json::assign(out.devices, json::getStringArray(v, "devices"));
}

Status decodeManagedService(const ordered_json& v, ManagedServiceSpec& out) {
  if (auto ok = decodeProgram(v, out); !ok) return ok;
  // hardware stays an empty optional unless the member is present.
  if (auto ok = json::assign(out.hardware, json::getRecord<Hardware>(v, "hardware", "system.Hardware", decodeHardware));
      !ok)
    return ok;
  // Only the integer type is checked here; Validate enforces the port range.
  return integers(v, "listen_ports", out.listenPorts);
}

// KioskSpec has no members, so any keys inside kiosk are ignored; getRecord alone decides presence
// and type.
Status decodeKiosk(const ordered_json&, KioskSpec&) { return {}; }

Status decodeSpec(const ordered_json& doc, Spec& spec) {
  // An array fails here, but a top-level null gets through with every member empty, so validation
  // then reports that no flavour is present.
  if (auto ok = json::expectObject(doc, "system.Spec"); !ok) return ok;
  // The withdrawn members are still read so that Validate can refuse a document that sets them.
  if (auto ok = json::assign(spec.unitName, json::getString(doc, "unit_name")); !ok) return ok;
  if (auto ok = json::assign(spec.unitTemplate, json::getString(doc, "unit_template")); !ok) return ok;
  if (auto ok = json::assign(spec.files, json::getRecords<FileSpec>(doc, "files", "system.FileSpec", decodeFile)); !ok)
    return ok;
  if (auto ok = json::assign(spec.exclusivityGroup, json::getString(doc, "exclusivity_group")); !ok) return ok;
  if (auto ok = json::assign(spec.services,
                             json::getRecords<ServiceSpec>(doc, "services", "system.ServiceSpec", decodeService));
      !ok)
    return ok;
  if (auto ok = json::assign(spec.hostService, json::getRecord<HostServiceSpec>(
                                                   doc, "host_service", "system.HostServiceSpec", decodeHostService));
      !ok) {
    return ok;
  }
  if (auto ok = json::assign(spec.managedService,
                             json::getRecord<ManagedServiceSpec>(doc, "managed_service", "system.ManagedServiceSpec",
                                                                 decodeManagedService));
      !ok) {
    return ok;
  }
  return json::assign(spec.kiosk, json::getRecord<KioskSpec>(doc, "kiosk", "system.KioskSpec", decodeKiosk));
}

Result<Spec> decode(std::string_view configJson) {
  auto doc = json::parse(configJson);
  if (!doc) return fail(std::move(doc.error()));
  Spec spec;
  if (auto ok = decodeSpec(*doc, spec); !ok) return fail(std::move(ok.error()));
  return spec;
}

}  // namespace

Result<Spec> ParseSpec(std::string_view configJson, const DownloadHosts& downloadHosts) {
  // Empty text is caught before parsing, so the caller gets the ErrEmptySpec sentinel itself; text
  // holding only white space is not empty and fails as a parse error instead.
  if (configJson.empty()) return fail(Error(ErrEmptySpec));
  auto spec = decode(configJson);
  if (!spec) return fail(wrap("parse system spec", std::move(spec.error())));
  // Validate's error is passed on without the parse prefix.
  if (auto ok = spec->Validate(downloadHosts); !ok) return fail(std::move(ok.error()));
  return spec;
}

std::string DetectFlavor(std::string_view configJson) {
  // Never reports an error: empty or undecodable text gives "", and nothing is validated, so two
  // flavours still yield a name.
  if (configJson.empty()) return "";
  auto spec = decode(configJson);
  if (!spec) return "";
  // The order decides between several flavours: kiosk first, then managed, then host service.
  if (spec->kiosk) return "kiosk";
  if (spec->managedService) return "managed";
  if (spec->hostService) return "host_service";
  return "";
}

}  // namespace tessal::system
