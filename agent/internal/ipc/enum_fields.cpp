/*
 * Checks a value against a field's allowed list and words the refusal when it is missing there.
 */
#include "agent/internal/ipc/enum_fields.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace tessal::ipc {

Status checkEnumField(std::string_view field, std::string_view value, Allowed allowed) {
  if (value.empty() || std::ranges::find(allowed, value) != allowed.end()) return {};
  std::string choices;
  size_t left = allowed.size();
  for (std::string_view choice : allowed) {
    --left;
    // Commas between choices and "or" before the last: kBindingModes gives 'root' or 'path'.
    if (!choices.empty()) choices += left == 0 ? " or " : ", ";
    choices += fmt::format("'{}'", choice);
  }
  return fail(fmt::format("{} must be {}, got {}", field, choices, quote(value)));
}

}  // namespace tessal::ipc
