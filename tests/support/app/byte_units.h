#pragma once
// For tests: the binary gigabyte disk and memory sizes are counted in.

#include <cstdint>

namespace tessal::app::testing {

inline constexpr int64_t GiB = int64_t{1} << 30;

}  // namespace tessal::app::testing
