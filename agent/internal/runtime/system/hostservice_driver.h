#pragma once
// The host-service driver: runs the host services of system instances as the
// user's launchd agents. This build does not run host services yet: Apply
// refuses with a clear error (the reconciler records it as the instance's
// "error"), Remove and GarbageCollect have nothing to undo.

#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/internal/logging/logger.h"
#include "agent/internal/runtime/system/spec.h"
#include "common/error.h"

namespace tessal::system {

inline constexpr std::string_view kHostServicesUnsupported = "host services are not supported on this build yet";

class Driver {
 public:
  explicit Driver(logging::Logger log) : log_(std::move(log)) {}
  static std::unique_ptr<Driver> New(logging::Logger log) { return std::make_unique<Driver>(std::move(log)); }

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Error: kHostServicesUnsupported.
  [[nodiscard]] Status Apply(std::stop_token stop, std::string_view instanceId, const Spec& spec);
  // Always succeeds.
  [[nodiscard]] Status Remove(std::stop_token stop, std::string_view instanceId, const Spec& spec);
  void GarbageCollect(std::stop_token stop, const std::set<std::string>& keep);

 private:
  logging::Logger log_;
};

}  // namespace tessal::system
