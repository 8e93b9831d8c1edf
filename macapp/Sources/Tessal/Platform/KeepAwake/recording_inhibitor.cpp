/*
 * Hands out increasing ids for recorded holds, or fails with the set refusal.
 */
#include "Platform/KeepAwake/recording_inhibitor.h"

namespace tessal::app {

Result<uint32_t> RecordingInhibitor::hold(const std::string& why) {
  if (!refusal_.empty()) return fail(refusal_);
  // Wrapping past the top skips 0.
  if (++lastId_ == 0) ++lastId_;
  holds_.emplace(lastId_, why);
  ++taken_;
  return lastId_;
}

void RecordingInhibitor::release(uint32_t id) { holds_.erase(id); }

}  // namespace tessal::app
