/*
 * Builds the local API's view of one stored instance. redactInstanceConfig parses the stored
 * configuration text and replaces the values of secret-named variables under "env", whether env is
 * an object or an array of NAME=value strings. instanceToMap appends the whole instance as JSON
 * text straight to a string, calling redactInstanceConfig for the config member. Members are
 * written by hand in ascending byte order of their names, so the order of the calls in
 * instanceToMap is what makes the output match what a sorting JSON writer would give.
 */
#include "agent/internal/ipc/instance_object.h"

#include <charconv>
#include <string>

#include "agent/internal/redact/redact.h"
#include "common/clock.h"
#include "common/json.h"

namespace tessal::ipc {
namespace {

// Only top-level names of env are tested. A secret name's value becomes the marker whatever its
// type, so 1 becomes "<redacted>", and other values are copied unchanged.
nlohmann::json redactEnvObject(const nlohmann::json& env) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : env.items()) {
    out[key] = redact::IsSecretKey(key) ? nlohmann::json(kRedacted) : value;
  }
  return out;
}

// A string element is redacted only when it has '=' after at least one character and the text
// before the first '=' is a secret name. The name and '=' are kept: "private_ssh=a=b" gives
// "private_ssh=<redacted>". "=TOKEN", strings without '=', and non-strings are copied as they are.
nlohmann::json redactEnvArray(const nlohmann::json& env) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& element : env) {
    if (element.is_string()) {
      const auto& text = element.get_ref<const std::string&>();
      size_t eq = text.find('=');
      if (eq != std::string::npos && eq > 0 && redact::IsSecretKey(std::string_view(text).substr(0, eq))) {
        out.push_back(text.substr(0, eq + 1) + std::string(kRedacted));
        continue;
      }
    }
    out.push_back(element);
  }
  return out;
}

}  // namespace

nlohmann::json redactInstanceConfig(std::string_view configText) {
  auto parsed = json::parse(configText);
  // Text that is not JSON is returned as a JSON string holding it.
  if (!parsed) return std::string(configText);
  if (!parsed->is_object()) return nlohmann::json(*parsed);

  // A plain map from here on: written back with keys in ascending order.
  nlohmann::json config(*parsed);
  // Only the exact key "env" is looked at; "ENV" is left alone.
  auto env = config.find("env");
  if (env != config.end()) {
    if (env->is_object()) {
      *env = redactEnvObject(*env);
    } else if (env->is_array()) {
      *env = redactEnvArray(*env);
    }
  }
  return config;
}

void instanceToMap(std::string& out, const store::Instance& instance, std::string_view workState) {
  // Members in ascending byte order of their names.
  auto text = [&out](std::string_view name, std::string_view value) {
    out += '"';
    out += name;
    out += "\":";
    json::appendString(out, value);
    out += ',';
  };
  auto number = [&out](std::string_view name, int64_t value) {
    // 24 bytes hold any int64_t in decimal, which is at most 20 characters with its sign.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out += '"';
    out += name;
    out += "\":";
    out.append(digits, end);
    out += ',';
  };

  // "config" sorts before "created_at", so it must be written first.
  out += '{';
  if (!instance.ConfigJSON.empty()) {
    out += "\"config\":";
    out += json::encode(redactInstanceConfig(instance.ConfigJSON));
    out += ',';
  }
  number("created_at", unixSeconds(instance.CreatedAt));
  text("desired_state", instance.DesiredState);
  text("id", instance.ID);
  // Omitted when the observation time is zero or before the epoch.
  if (int64_t observed = unixSeconds(instance.ObservedAt); observed > 0) number("observed_at", observed);
  text("observed_state", instance.ObservedState);
  text("runtime", instance.Runtime);
  // Written between runtime and template_id to keep byte order, and only when config was written.
  if (!instance.ConfigJSON.empty()) out += "\"sanitized\":true,";
  text("template_id", instance.TemplateID);
  number("updated_at", unixSeconds(instance.UpdatedAt));
  text("version", instance.Version);
  if (!workState.empty()) text("work_state", workState);
  // Each member ends with a comma and created_at is always written, so the last byte is a comma
  // that becomes the closing brace.
  out.back() = '}';
}

}  // namespace tessal::ipc
