#pragma once
// What the reconciler needs of the host-service driver, so the system branch
// can be exercised with a fake. The real driver is adapted to it in
// system_host_services.h.

#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/internal/runtime/system/spec.h"
#include "common/error.h"

namespace tessal::reconciler {

class HostServiceDriver {
 public:
  virtual ~HostServiceDriver() = default;
  [[nodiscard]] virtual Status Apply(std::stop_token stop, std::string_view instanceId, const system::Spec& spec) = 0;
  [[nodiscard]] virtual Status Remove(std::stop_token stop, std::string_view instanceId, const system::Spec& spec) = 0;
  // Removes the host services of every instance not in `keep`.
  virtual void GarbageCollect(std::stop_token stop, const std::set<std::string>& keep) = 0;
};

}  // namespace tessal::reconciler
