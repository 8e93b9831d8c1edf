#include "agent/internal/ipc/instance_object.h"

#include <string>

#include "agent/internal/redact/redact.h"
#include "common/clock.h"
#include "common/json.h"

namespace tessal::ipc {
namespace {

nlohmann::json redactEnvObject(const nlohmann::json& env) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : env.items()) {
    out[key] = redact::IsSecretKey(key) ? nlohmann::json(kRedacted) : value;
  }
  return out;
}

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
  if (!parsed) return std::string(configText);
  if (!parsed->is_object()) return nlohmann::json(*parsed);

  // A plain map from here on: written back with keys in ascending order.
  nlohmann::json config(*parsed);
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

nlohmann::json instanceToMap(const store::Instance& instance) {
  nlohmann::json out = {
      {"id", instance.ID},
      {"template_id", instance.TemplateID},
      {"runtime", instance.Runtime},
      {"version", instance.Version},
      {"desired_state", instance.DesiredState},
      {"observed_state", instance.ObservedState},
      {"created_at", unixSeconds(instance.CreatedAt)},
      {"updated_at", unixSeconds(instance.UpdatedAt)},
  };
  if (int64_t observed = unixSeconds(instance.ObservedAt); observed > 0) out["observed_at"] = observed;
  if (!instance.ConfigJSON.empty()) {
    out["config"] = redactInstanceConfig(instance.ConfigJSON);
    out["sanitized"] = true;
  }
  return out;
}

}  // namespace tessal::ipc
