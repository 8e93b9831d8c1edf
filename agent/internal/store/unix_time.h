#pragma once
// Times in INTEGER columns are whole Unix seconds; 0 and NULL are the zero time.

#include <chrono>
#include <cstdint>

#include "agent/internal/store/records.h"

namespace tessal::store {

inline Time fromUnix(int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

inline int64_t toUnix(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace tessal::store
