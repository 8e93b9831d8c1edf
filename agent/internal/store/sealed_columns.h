#pragma once
// Where the store keeps sealed values: the columns, and the context each
// value is sealed under (its column and the key of its row).

#include <array>
#include <string>
#include <string_view>

#include "agent/internal/store/sealer.h"

namespace tessal::store {

inline constexpr std::string_view kConfigColumn = "instances.config_json";
inline constexpr std::string_view kMetaColumn = "agent_meta.value";
inline constexpr std::string_view kInstanceSecretColumn = "instance_secrets.secret";
inline constexpr std::string_view kTemplateSecretColumn = "template_secrets.secret_val";

// The metadata keys that hold secrets (device token, device private key).
inline constexpr std::array<std::string_view, 2> kSealedMetaKeys = {"device_jwt", "enc_x25519_priv_b64"};

inline std::string templateSecretContext(std::string_view instanceID, std::string_view key) {
  std::string rowKey(instanceID);
  rowKey += '\0';
  rowKey += key;
  return sealContext(kTemplateSecretColumn, rowKey);
}

}  // namespace tessal::store
