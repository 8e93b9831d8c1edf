#pragma once
// The host-service driver of the system runtime seen through the
// reconciler's interface; owns the driver.

#include <memory>

#include "agent/internal/reconciler/host_service_driver.h"
#include "agent/internal/runtime/system/hostservice_driver.h"

namespace tessal::reconciler {

class SystemHostServices final : public HostServiceDriver {
 public:
  explicit SystemHostServices(std::unique_ptr<system::Driver> driver) : driver_(std::move(driver)) {}

  // HostServiceDriver methods
  [[nodiscard]] Status Apply(std::stop_token stop, std::string_view instanceId, const system::Spec& spec) override {
    return driver_->Apply(stop, instanceId, spec);
  }
  [[nodiscard]] Status Remove(std::stop_token stop, std::string_view instanceId, const system::Spec& spec) override {
    return driver_->Remove(stop, instanceId, spec);
  }
  void GarbageCollect(std::stop_token stop, const std::set<std::string>& keep) override {
    driver_->GarbageCollect(stop, keep);
  }

 private:
  std::unique_ptr<system::Driver> driver_;
};

}  // namespace tessal::reconciler
