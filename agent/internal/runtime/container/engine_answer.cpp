/*
 * Builds errors whose text is the engine's message and whose kind is ErrEngineAnswer.
 */
#include "agent/internal/runtime/container/engine_answer.h"

namespace tessal::container {

Error engineAnswer(std::string message) { return Error(std::move(message), Error(ErrEngineAnswer)); }

}  // namespace tessal::container
