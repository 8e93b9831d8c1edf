#include "agent/internal/runtime/system/spec.h"

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace tessal::system {
namespace {

using nlohmann::ordered_json;

template <class T>
[[nodiscard]] Status take(T& out, Result<std::optional<T>> got) {
  if (!got) return fail(std::move(got.error()));
  if (*got) out = std::move(**got);
  return {};
}

// Decodes each element of the array member `name` with `decode`; a null
// element is a record with nothing set, absent or null leaves `out` empty.
template <class T, class Decode>
[[nodiscard]] Status records(const ordered_json& object, std::string_view name, std::string_view typeName,
                             std::vector<T>& out, Decode decode) {
  auto array = json::getArray(object, name);
  if (!array) return fail(std::move(array.error()));
  if (*array == nullptr) return {};
  for (const auto& element : **array) {
    if (auto ok = json::expectObject(element, typeName); !ok) return ok;
    T record;
    if (auto ok = decode(element, record); !ok) return ok;
    out.push_back(std::move(record));
  }
  return {};
}

// An array of integers; each element goes through the record getter so the
// number rules and error texts are the same as for a single field.
[[nodiscard]] Status integers(const ordered_json& object, std::string_view name, std::vector<int64_t>& out) {
  auto array = json::getArray(object, name);
  if (!array) return fail(std::move(array.error()));
  if (*array == nullptr) return {};
  for (const auto& element : **array) {
    ordered_json holder = ordered_json::object();
    holder[std::string(name)] = element;
    auto value = json::getInt64(holder, name);
    if (!value) return fail(std::move(value.error()));
    out.push_back(value->value_or(0));
  }
  return {};
}

// A flavour object: absent or null leaves `out` empty.
template <class T, class Decode>
[[nodiscard]] Status member(const ordered_json& object, std::string_view name, std::string_view typeName,
                            std::optional<T>& out, Decode decode) {
  const ordered_json* value = json::field(object, name);
  if (value == nullptr || value->is_null()) return {};
  if (auto ok = json::expectObject(*value, typeName); !ok) return ok;
  T record;
  if (auto ok = decode(*value, record); !ok) return ok;
  out = std::move(record);
  return {};
}

Status decodeFile(const ordered_json& v, FileSpec& out) {
  if (auto ok = take(out.path, json::getString(v, "path")); !ok) return ok;
  if (auto ok = take(out.mode, json::getString(v, "mode")); !ok) return ok;
  return take(out.content, json::getString(v, "content"));
}

Status decodeService(const ordered_json& v, ServiceSpec& out) {
  if (auto ok = take(out.name, json::getString(v, "name")); !ok) return ok;
  if (auto ok = take(out.targetType, json::getString(v, "target_type")); !ok) return ok;
  if (auto ok = take(out.targetPort, json::getInt64(v, "target_port")); !ok) return ok;
  return take(out.appPath, json::getString(v, "app_path"));
}

// The members both program flavours share.
template <class T>
Status decodeProgram(const ordered_json& v, T& out) {
  if (auto ok = take(out.kind, json::getString(v, "kind")); !ok) return ok;
  if (auto ok = take(out.binary, json::getString(v, "binary")); !ok) return ok;
  if (auto ok = take(out.binaryUrl, json::getString(v, "binary_url")); !ok) return ok;
  if (auto ok = take(out.binaryDigest, json::getString(v, "binary_digest")); !ok) return ok;
  if (auto ok = take(out.archive, json::getString(v, "archive")); !ok) return ok;
  if (auto ok = take(out.args, json::getStringArray(v, "args")); !ok) return ok;
  return take(out.env, json::getStringMap(v, "env"));
}

Status decodeHostService(const ordered_json& v, HostServiceSpec& out) {
  if (auto ok = decodeProgram(v, out); !ok) return ok;
  return take(out.dataDir, json::getString(v, "data_dir"));
}

Status decodeHardware(const ordered_json& v, Hardware& out) {
  if (auto ok = take(out.groups, json::getStringArray(v, "groups")); !ok) return ok;
  return take(out.devices, json::getStringArray(v, "devices"));
}

Status decodeManagedService(const ordered_json& v, ManagedServiceSpec& out) {
  if (auto ok = decodeProgram(v, out); !ok) return ok;
  if (auto ok = member(v, "hardware", "system.Hardware", out.hardware, decodeHardware); !ok) return ok;
  return integers(v, "listen_ports", out.listenPorts);
}

Status decodeKiosk(const ordered_json&, KioskSpec&) { return {}; }

Status decodeSpec(const ordered_json& doc, Spec& spec) {
  if (auto ok = json::expectObject(doc, "system.Spec"); !ok) return ok;
  if (auto ok = take(spec.unitName, json::getString(doc, "unit_name")); !ok) return ok;
  if (auto ok = take(spec.unitTemplate, json::getString(doc, "unit_template")); !ok) return ok;
  if (auto ok = records(doc, "files", "system.FileSpec", spec.files, decodeFile); !ok) return ok;
  if (auto ok = take(spec.exclusivityGroup, json::getString(doc, "exclusivity_group")); !ok) return ok;
  if (auto ok = records(doc, "services", "system.ServiceSpec", spec.services, decodeService); !ok) return ok;
  if (auto ok = member(doc, "host_service", "system.HostServiceSpec", spec.hostService, decodeHostService); !ok) {
    return ok;
  }
  if (auto ok = member(doc, "managed_service", "system.ManagedServiceSpec", spec.managedService,
                       decodeManagedService);
      !ok) {
    return ok;
  }
  return member(doc, "kiosk", "system.KioskSpec", spec.kiosk, decodeKiosk);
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
  if (configJson.empty()) return fail(Error(ErrEmptySpec));
  auto spec = decode(configJson);
  if (!spec) return fail(wrap("parse system spec", std::move(spec.error())));
  if (auto ok = spec->Validate(downloadHosts); !ok) return fail(std::move(ok.error()));
  return spec;
}

std::string DetectFlavor(std::string_view configJson) {
  if (configJson.empty()) return "";
  auto spec = decode(configJson);
  if (!spec) return "";
  if (spec->kiosk) return "kiosk";
  if (spec->managedService) return "managed";
  if (spec->hostService) return "host_service";
  return "";
}

}  // namespace tessal::system
