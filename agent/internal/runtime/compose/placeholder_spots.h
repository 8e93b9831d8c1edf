#pragma once
// Where a template's placeholders may stand, checked on the tree read from
// its body before any value is placed, so that a refusal names the
// placeholder and no value decides what the body policy then reads:
//   - in a key only where keys are data: the names of a service's
//     environment, labels, sysctls and extra_hosts, of its deploy labels, and
//     of the labels of a volume, network, secret or config. Anywhere else the
//     value would choose the key ("privileged", a host file's key, ...).
//     What a top-level "x-*" mapping holds is checked only where an alias
//     places it: compose reads nothing else of it;
//   - nowhere in code, nor where it would choose what runs (code_words.h):
//     a health check's shell line, a shell's line and options, an
//     interpreter's code, the program a service runs or a wrapper runs. The
//     refusal names the route: the value goes into the service's
//     environment, where the line reads it;
//   - nowhere in a service's image when the template pins its images: the
//     value would choose which image runs, whose digest the template fixes.

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/compose/body_placeholders.h"
#include "common/error.h"

namespace tessal::compose {

// The first placeholder out of place, in name order, named with its place.
// Refusals begin "compose body: ", but for one in code, which begins with
// the placeholder's name ("cfg.NAME: ").
[[nodiscard]] Status CheckPlaceholderSpots(const nlohmann::json& tree, const BodyValues& values, bool pinned);

}  // namespace tessal::compose
