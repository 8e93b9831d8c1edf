#pragma once
// Where the container driver gets the generated secrets of an instance; the
// store implements it.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::container {

class SecretProvider {
 public:
  virtual ~SecretProvider() = default;

  // The value of the instance's secret `key`, generated on first use with
  // `charset` and `length` and the same on every later call until the
  // instance's secrets are dropped.
  [[nodiscard]] virtual Result<std::string> EnsureTemplateSecret(std::stop_token stop, std::string_view instanceId,
                                                                 std::string_view key, std::string_view charset,
                                                                 int64_t length) = 0;
  // Deletes every secret of the instance.
  [[nodiscard]] virtual Status DropTemplateSecrets(std::stop_token stop, std::string_view instanceId) = 0;
};

}  // namespace tessal::container
