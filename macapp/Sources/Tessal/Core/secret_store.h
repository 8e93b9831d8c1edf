#pragma once
// The app's secrets (the stored session, the WireGuard private key), by
// service and account, like keychain items. Safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::app {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The item's bytes; none when there is no such item.
  [[nodiscard]] virtual Result<std::optional<std::string>> get(std::string_view service,
                                                               std::string_view account) = 0;
  // Adds the item or replaces it whole; a reader never sees part of it.
  [[nodiscard]] virtual Status set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removing an item that does not exist is success.
  [[nodiscard]] virtual Status remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace tessal::app
