#include "agent/internal/reconciler/store_secret_provider.h"

#include <algorithm>
#include <limits>

namespace tessal::reconciler {

Result<std::string> StoreSecretProvider::EnsureTemplateSecret(std::stop_token, std::string_view instanceId,
                                                              std::string_view key, std::string_view charset,
                                                              int64_t length) {
  // The spec carries 64-bit lengths; the store's generator takes an int and
  // judges the value itself, so only out-of-range values are pinned.
  const auto clamped = static_cast<int>(std::clamp<int64_t>(length, std::numeric_limits<int>::min(),
                                                            std::numeric_limits<int>::max()));
  return store_.EnsureTemplateSecret(std::string(instanceId), std::string(key), std::string(charset), clamped);
}

Status StoreSecretProvider::DropTemplateSecrets(std::stop_token, std::string_view instanceId) {
  return store_.DropTemplateSecrets(std::string(instanceId));
}

}  // namespace tessal::reconciler
