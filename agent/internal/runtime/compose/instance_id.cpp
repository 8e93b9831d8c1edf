/*
 * Checks an id against a fixed character set and length, returning an empty Status when it passes
 * and a failure quoting it otherwise.
 */
#include "agent/internal/runtime/compose/instance_id.h"

#include <algorithm>

namespace tessal::compose {

Status validateInstanceID(std::string_view id) {
  auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  if (id.empty() || id.size() > 63 || id.front() == '-' || !std::ranges::all_of(id, allowed)) {
    return fail("invalid instance id " + quote(id));
  }
  return {};
}

}  // namespace tessal::compose
