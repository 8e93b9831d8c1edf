#pragma once
// Errors built from an error answer of the Docker Engine (an HTTP status with
// the engine's message). Such an error is never transient, whatever words the
// engine's message holds ("pull failed: 500 ...: connect: connection
// refused" is the registry's refusal, not ours), so callers that classify
// transport failures by their text test for this kind first.

#include <string>

#include "common/error.h"

namespace tessal::container {

inline constexpr Sentinel ErrEngineAnswer{"docker engine error answer"};

// An error with exactly `message` as its text and the kind ErrEngineAnswer.
Error engineAnswer(std::string message);

}  // namespace tessal::container
