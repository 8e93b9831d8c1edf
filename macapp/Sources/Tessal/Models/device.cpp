/*
 * Decodes one device object: a required string "id", six optional strings bound to their members,
 * and an optional boolean. The first key that fails ends the decode with that key's error.
 */
#include "Models/device.h"

#include "Core/strict_json.h"

namespace tessal::app {

Result<Device> decodeDevice(const nlohmann::ordered_json& json) {
  if (!json.is_object()) return fail("device: expected object");
  Device device;
  auto id = strict::string(json, "id");
  if (!id) return std::unexpected(id.error());
  device.id = std::move(*id);
  // Each listed key is written through its member pointer into device; a missing or null key
  // leaves the member empty.
  auto texts = strict::optStrings(json, device, {{"name", &Device::name}, {"type", &Device::type},
                                                 {"device_type", &Device::deviceType}, {"platform", &Device::platform},
                                                 {"agent_version", &Device::agentVersion},
                                                 {"last_alive_at", &Device::lastAliveAt}});
  if (!texts) return std::unexpected(texts.error());
  auto setup = strict::optBool(json, "is_setup_complete");
  if (!setup) return std::unexpected(setup.error());
  // Missing or null leaves the flag unset, and a non-boolean value has already failed above.
  device.isSetupComplete = *setup;
  return device;
}

}  // namespace tessal::app
