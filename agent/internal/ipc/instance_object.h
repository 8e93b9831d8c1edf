#pragma once
// The instance as the local API shows it: the stored row with its
// configuration redacted, times as Unix seconds.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/store/records.h"

namespace tessal::ipc {

inline constexpr std::string_view kRedacted = "<redacted>";

// Appends the instance object as JSON, keys in ascending order: id,
// template_id, runtime, version, desired_state, observed_state, created_at,
// updated_at; observed_at when an observation is stored; config and
// "sanitized": true when a configuration is stored; work_state when not
// empty. Written straight to text: the list route writes a thousand of these
// per request.
void instanceToMap(std::string& out, const store::Instance& instance, std::string_view workState = {});

// The stored configuration text with the values of secret-named variables
// of its "env" (an object, or an array of NAME=value texts) replaced by
// "<redacted>". A text that is JSON but not an object comes back as that
// value, unchanged; a text that is not JSON at all comes back as a JSON
// string holding it, so one such row cannot make a list unwritable.
nlohmann::json redactInstanceConfig(std::string_view configText);

}  // namespace tessal::ipc
