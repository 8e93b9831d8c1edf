#pragma once
// What the reconciler needs of the container driver: the three operations it
// calls. The Docker-backed driver is adapted to it (docker_container_driver.h);
// tests use an in-memory one.

#include <stop_token>
#include <string_view>
#include <vector>

#include "agent/internal/runtime/container/driver.h"
#include "agent/internal/runtime/container/spec.h"
#include "common/error.h"

namespace tessal::reconciler {

class ContainerDriver {
 public:
  virtual ~ContainerDriver() = default;
  // Every managed container, with its instance id label.
  [[nodiscard]] virtual Result<std::vector<container::ManagedContainer>> List(std::stop_token stop) = 0;
  // Converges the instance's container to the expanded spec; true when
  // something changed.
  [[nodiscard]] virtual Result<bool> Apply(std::stop_token stop, std::string_view instanceId,
                                           std::string_view templateId, const container::Spec& spec) = 0;
  // True when a container was removed; no container is no error.
  [[nodiscard]] virtual Result<bool> Remove(std::stop_token stop, std::string_view instanceId) = 0;
};

}  // namespace tessal::reconciler
