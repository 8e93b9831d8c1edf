#pragma once
// The closed policy a rendered compose file must pass before a template that
// may use unpinned images is written and started: only listed keys, named
// volumes the file itself declares, and nothing that reaches the host's file
// system, devices, namespaces or another instance's volumes and networks.

#include <string_view>

#include "common/error.h"

namespace tessal::compose {

// Reads the body as YAML and changes nothing. The first refusal ends the
// check; every refusal begins "compose body: " and names the offending key,
// service, definition or volume entry.
[[nodiscard]] Status ValidateComposeBody(std::string_view body);

}  // namespace tessal::compose
