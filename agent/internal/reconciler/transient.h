#pragma once
// Which apply failures are Docker being out of reach (retried on a later
// pass, nothing recorded) rather than a fault of the instance.

#include "common/error.h"

namespace tessal::reconciler {

// An error built from the engine's own answer never is, whatever its text
// says; otherwise the text holds "connection refused", "EOF", "dial unix",
// "broken pipe", "connection reset" or "no such file or directory".
bool isTransient(const Error& err);

}  // namespace tessal::reconciler
