#pragma once
// The text of the compose file the driver writes: the tree it read from the
// template, and checked where the template may use unpinned images, written
// as JSON. compose reads the file with its own YAML reader (PyYAML for
// docker-compose 1.29, go-yaml for compose v2), which may end a comment or a
// line where the agent's reader does not; in this form nothing is left for
// two readers to disagree on: no comment, tag, anchor, plain scalar or raw
// line break.

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::compose {

// JSON that YAML 1.1 and 1.2 readers alike read back as `tree`:
//   - strings hold only printable ASCII and characters beyond U+FFFF; every
//     other character is a \u escape (YAML folds a raw U+0085, U+2028 or
//     U+2029 inside quotes, and PyYAML refuses C1 controls in a stream);
//   - floating-point numbers always carry a "." and a signed exponent when
//     they have one ("3.0", "1.0e+22"), the only forms YAML 1.1 reads as
//     floats.
// Errors, naming the value's place ("services.web.environment.A"): "compose
// file: <place> is not UTF-8 text" (no reader would take it as it was
// checked) and "compose file: <place> is not a finite number" (JSON has no
// spelling for it).
[[nodiscard]] Result<std::string> composeFileText(const nlohmann::json& tree);

}  // namespace tessal::compose
