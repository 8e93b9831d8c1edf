#pragma once
// Sentinel errors of the store, compared by identity with tessal::is.

#include "common/error.h"

namespace tessal::store {

inline constexpr Sentinel ErrNotFound{"not found"};
inline constexpr Sentinel ErrLockHeld{"exclusivity lock already held"};

}  // namespace tessal::store
