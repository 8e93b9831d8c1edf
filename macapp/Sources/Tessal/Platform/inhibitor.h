#pragma once
// Keeps the machine from idle sleep while a hold is taken (the keep-awake
// assertion). Holds are numbered from 1, so 0 never names one. Main thread
// only.

#include <cstdint>
#include <string>

#include "common/error.h"

namespace tessal::app {

class Inhibitor {
 public:
  virtual ~Inhibitor() = default;

  // why: shown by the system's tools as the reason. On failure nothing is held.
  [[nodiscard]] virtual Result<uint32_t> hold(const std::string& why) = 0;
  // Releasing an id that is not held does nothing.
  virtual void release(uint32_t id) = 0;
};

}  // namespace tessal::app
