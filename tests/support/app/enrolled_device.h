#pragma once
// For tests: this computer enrolled as the fake cloud's "device-0", with
// key-shaped (but made-up) tunnel keys.

#include <string>

#include "AppState/app_state.h"

namespace tessal::app::testing {

inline MacEnrollment enrolledAsDevice0() {
  return {"device-0", "host", std::string(43, 'k') + "=", "10.137.0.7", std::string(43, 's') + "=",
          "127.0.0.1", 51820};
}

}  // namespace tessal::app::testing
