/*
 * Adapts the Docker-backed container::Driver to the reconciler's ContainerDriver interface: List,
 * Apply and Remove pass their arguments straight to the referenced driver and return its result
 * unchanged.
 */
#pragma once
// The Docker-backed container driver seen through the reconciler's interface.

#include "agent/internal/reconciler/container_driver.h"
#include "agent/internal/runtime/container/driver.h"

namespace tessal::reconciler {

class DockerContainerDriver final : public ContainerDriver {
 public:
  // `driver` must outlive this adapter.
  explicit DockerContainerDriver(container::Driver& driver) : driver_(driver) {}

  // ContainerDriver methods
  [[nodiscard]] Result<std::vector<container::ManagedContainer>> List(std::stop_token stop) override {
    return driver_.List(stop);
  }
  [[nodiscard]] Result<bool> Apply(std::stop_token stop, std::string_view instanceId, std::string_view templateId,
                                   const container::Spec& spec) override {
    return driver_.Apply(stop, instanceId, templateId, spec);
  }
  [[nodiscard]] Result<bool> Remove(std::stop_token stop, std::string_view instanceId) override {
    return driver_.Remove(stop, instanceId);
  }

 private:
  // Held by reference and not owned; nothing here checks its lifetime.
  container::Driver& driver_;
};

}  // namespace tessal::reconciler
