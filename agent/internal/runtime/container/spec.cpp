#include "agent/internal/runtime/container/spec.h"

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace tessal::container {
namespace {

using nlohmann::ordered_json;

// Stores a present field's value; an absent or null member keeps the default.
template <class T>
[[nodiscard]] Status take(T& out, Result<std::optional<T>> got) {
  if (!got) return fail(std::move(got.error()));
  if (*got) out = std::move(**got);
  return {};
}

// Decodes each element of the array member `name` (absent or null: nothing)
// with `decode`; a null element decodes as a record with nothing set.
template <class T, class Decode>
[[nodiscard]] Result<std::optional<std::vector<T>>> records(const ordered_json& object, std::string_view name,
                                                            std::string_view typeName, Decode decode) {
  auto array = json::getArray(object, name);
  if (!array) return fail(std::move(array.error()));
  if (*array == nullptr) return std::nullopt;
  std::vector<T> out;
  out.reserve((*array)->size());
  for (const auto& element : **array) {
    if (auto ok = json::expectObject(element, typeName); !ok) return fail(std::move(ok.error()));
    T record;
    if (auto ok = decode(element, record); !ok) return fail(std::move(ok.error()));
    out.push_back(std::move(record));
  }
  return out;
}

Status decodePortMap(const ordered_json& v, PortMap& out) {
  if (auto ok = take(out.host, json::getInt64(v, "host")); !ok) return ok;
  return take(out.container, json::getInt64(v, "container"));
}

Status decodeVolumeMount(const ordered_json& v, VolumeMount& out) {
  if (auto ok = take(out.source, json::getString(v, "source")); !ok) return ok;
  if (auto ok = take(out.target, json::getString(v, "target")); !ok) return ok;
  return take(out.readOnly, json::getBool(v, "readOnly"));
}

Status decodeServiceSpec(const ordered_json& v, ServiceSpec& out) {
  if (auto ok = take(out.name, json::getString(v, "name")); !ok) return ok;
  if (auto ok = take(out.targetType, json::getString(v, "targetType")); !ok) return ok;
  if (auto ok = take(out.targetPort, json::getInt64(v, "targetPort")); !ok) return ok;
  return take(out.appPath, json::getString(v, "appPath"));
}

Status decodeSecretField(const ordered_json& v, SecretField& out) {
  if (auto ok = take(out.key, json::getString(v, "key")); !ok) return ok;
  if (auto ok = take(out.length, json::getInt64(v, "length")); !ok) return ok;
  return take(out.charset, json::getString(v, "charset"));
}

Status decodeSpec(const ordered_json& doc, Spec& spec) {
  if (auto ok = json::expectObject(doc, "container.Spec"); !ok) return ok;
  if (auto ok = take(spec.image, json::getString(doc, "image")); !ok) return ok;
  if (auto ok = take(spec.env, json::getStringMap(doc, "env")); !ok) return ok;

  auto ports = records<PortMap>(doc, "ports", "container.PortMap", decodePortMap);
  if (!ports) return fail(std::move(ports.error()));
  spec.ports = std::move(*ports);
  auto volumes = records<VolumeMount>(doc, "volumes", "container.VolumeMount", decodeVolumeMount);
  if (!volumes) return fail(std::move(volumes.error()));
  spec.volumes = std::move(*volumes);

  if (auto ok = take(spec.network, json::getString(doc, "network")); !ok) return ok;
  auto cmd = json::getStringArray(doc, "cmd");
  if (!cmd) return fail(std::move(cmd.error()));
  spec.cmd = std::move(*cmd);
  if (auto ok = take(spec.labels, json::getStringMap(doc, "labels")); !ok) return ok;

  auto services = records<ServiceSpec>(doc, "services", "container.ServiceSpec", decodeServiceSpec);
  if (!services) return fail(std::move(services.error()));
  spec.services = std::move(*services).value_or(std::vector<ServiceSpec>{});
  auto secrets = records<SecretField>(doc, "secretsSchema", "container.SecretField", decodeSecretField);
  if (!secrets) return fail(std::move(secrets.error()));
  spec.secretsSchema = std::move(*secrets).value_or(std::vector<SecretField>{});

  return take(spec.minDiskMb, json::getInt64(doc, "min_disk_mb"));
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

Result<Spec> ParseSpec(std::string_view configJson) {
  if (blank(configJson)) return fail(Error(ErrEmptySpec));
  auto doc = json::parse(configJson);
  if (!doc) return fail(wrap("parse spec", std::move(doc.error())));
  Spec spec;
  if (auto ok = decodeSpec(*doc, spec); !ok) return fail(wrap("parse spec", std::move(ok.error())));
  if (spec.image.empty()) return fail("spec.image is required");
  return spec;
}

}  // namespace tessal::container
