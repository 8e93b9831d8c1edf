#pragma once
// compose fills the env file's variables into a service's texts before a
// shell reads them, and the env file's values are the user's: in a line a
// shell runs, a variable would run its value as code. So a "$" that compose
// fills in is refused, by its name, in every template, in these lines:
//   - a health check's test written as one text, and the item after
//     "CMD-SHELL";
//   - the line of a shell ("sh", "bash", "dash", "ash", "ksh", "mksh", "zsh",
//     also after "env" or as "busybox sh") that a service's entrypoint or
//     command calls with "-c", written as a list or as one text; a variable
//     among that shell's options is refused too, since its value could be a
//     "-c" or the line itself.
// The template passes such a value through the service's "environment" and
// reads it in the line as "$$NAME".

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/compose/env_file.h"
#include "common/error.h"

namespace tessal::compose {

// `variables` are the env file's, which compose reads the kind of a health
// check's test from. Refusals begin "compose body: " and name the place and
// the variable.
[[nodiscard]] Status CheckShellLineVariables(const nlohmann::json& tree, const EnvValues& variables);

}  // namespace tessal::compose
