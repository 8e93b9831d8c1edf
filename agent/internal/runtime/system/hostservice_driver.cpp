#include "agent/internal/runtime/system/hostservice_driver.h"

namespace tessal::system {

Status Driver::Apply(std::stop_token, std::string_view, const Spec&) {
  return fail(std::string(kHostServicesUnsupported));
}

Status Driver::Remove(std::stop_token, std::string_view, const Spec&) { return {}; }

void Driver::GarbageCollect(std::stop_token, const std::set<std::string>&) {}

}  // namespace tessal::system
