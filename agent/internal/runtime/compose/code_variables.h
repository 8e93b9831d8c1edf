#pragma once
// compose fills the env file's variables into a service's texts before a
// program reads them, and the env file's values are the user's. So a "$"
// that compose fills in is refused, by its name, in every template, where a
// value would be code or choose what a shell or an interpreter runs
// (code_words.h): a health check's shell line, a shell's line, options and
// script, an interpreter's code, options and script. The program that runs
// (a first word, a wrapper's program) a template may leave to the user. The
// refusal names the route: the template passes the value through the
// service's "environment" and reads it in the line as "$$NAME", in double
// quotes, keeping the variable's own default.

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/compose/env_file.h"
#include "common/error.h"

namespace tessal::compose {

// `variables` are the env file's, which compose reads the kind of a health
// check's test from. Refusals begin "compose body: " and name the place and
// the variable.
[[nodiscard]] Status CheckCodeVariables(const nlohmann::json& tree, const EnvValues& variables);

}  // namespace tessal::compose
