#pragma once
// Values placed into the tree the agent read from a template's compose body
// (its placeholders put back there: masked_body.h). Each ${cfg.NAME},
// ${secret.KEY} and each placeholder the materialised spec resolved for the
// body (${instance.id}, ${template.id}, ${env.NAME}) is replaced inside the
// strings and keys of that tree, never in text read afterwards, so a value
// can add, cut or split no structure whatever quoting the template gave its
// placeholder, and a placeholder forming a whole scalar becomes a string of
// exactly the value ("0x1F" stays a text, never a number). A value goes in
// as compose hands it on unchanged:
//   - each "$" as "$$" in every value (compose reads keys as written), the
//     same in every section, top-level "x-*" included, as the body policy
//     reads them;
//   - quoted for the split docker-py makes of a service's command or
//     entrypoint written as one text (command_split.h), after compose filled
//     in the env file's variables.
// No value goes into code, nor where it would choose what runs: the
// template's placeholders there are refused before (placeholder_spots.h). A
// value holding placeholder-like text is data: nothing fills it again.

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/compose/body_placeholders.h"
#include "agent/internal/runtime/compose/placed_values.h"
#include "common/error.h"

namespace tessal::compose {

// Fills the placeholders of tree. Errors, naming the key of a value and never
// the value:
//   - "unsubstituted placeholder: ${...}" for the first without a value;
//   - "rendered compose body larger than 4194304 bytes" (the strings and keys
//     of the filled tree; aliased copies count each);
//   - "<cfg.NAME, secret.KEY or env.NAME>: <why the value cannot go there
//     unchanged> — <what to do>": a NUL byte or text that is not UTF-8 (no
//     compose file, environment or argument carries it), an environment
//     variable's name that the value would split or that compose refuses
//     ("=" or white space), a "NAME=value" entry whose name the value would
//     end early, make empty or make the same as another entry's of its list,
//     a key that the value makes empty, longer than YAML readers take
//     (compose_file.h) or the same as another beside it, a separator of a
//     short form compose splits (a volume, tmpfs, port, device or extra host;
//     an extra host's ":" only before the template's own), a ".." part that
//     the value makes of a mount's path in the container, a placeholder that
//     compose's own "$" syntax would read the value into (inside "${...}",
//     right after a lone "$" or after "$NAME", its name read as docker-compose
//     1.29 reads it), a placeholder right after a "\" in a command written as
//     one text, or one that stands for the kind of a health check's test.
// On error the tree is left part filled.
[[nodiscard]] Result<PlacedValues> placeValues(nlohmann::json& tree, const BodyValues& values);

}  // namespace tessal::compose
