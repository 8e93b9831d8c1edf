#pragma once
// Keys built into the agent. Their values are a build-time input (the
// TESSAL_BUILTIN_*_KEYS cache variables); by default there are none.

#include <string_view>
#include <vector>

#include "agent/internal/trust/bundle.h"

namespace tessal::trust {

// The built-in template-registry keys, labelled "tessal-registry-prod-1"
// onwards.
const std::vector<KeyEntry>& embeddedKeys();

// One entry per key line of the ';'-separated list, labelled labelPrefix
// followed by its position from 1, with the text of a public key file.
std::vector<KeyEntry> builtinEntries(std::string_view keyLines, std::string_view labelPrefix);

}  // namespace tessal::trust
