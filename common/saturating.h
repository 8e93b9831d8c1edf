#pragma once
// Sums of byte counts that peers report: held at the bounds of int64_t
// instead of wrapping.

#include <cstdint>
#include <limits>

namespace tessal {

inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace tessal
