#pragma once
// The store as the container runtime's source of generated template secrets.

#include "agent/internal/runtime/container/secret_provider.h"
#include "agent/internal/store/store.h"

namespace tessal::reconciler {

class StoreSecretProvider final : public container::SecretProvider {
 public:
  // `store` must outlive this provider.
  explicit StoreSecretProvider(store::Store& store) : store_(store) {}

  // container::SecretProvider methods
  [[nodiscard]] Result<std::string> EnsureTemplateSecret(std::stop_token stop, std::string_view instanceId,
                                                         std::string_view key, std::string_view charset,
                                                         int64_t length) override;
  [[nodiscard]] Status DropTemplateSecrets(std::stop_token stop, std::string_view instanceId) override;

 private:
  store::Store& store_;
};

}  // namespace tessal::reconciler
