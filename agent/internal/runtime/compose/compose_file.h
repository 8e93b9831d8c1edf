#pragma once
// The text of the compose file the driver writes: the tree it read from the
// template, and checked where the template may use unpinned images, written
// as compact JSON. compose reads the file with its own YAML reader (PyYAML
// for docker-compose 1.29, go-yaml for compose v2), which may end a comment
// or a line where the agent's reader does not; in this form nothing is left
// for two readers to disagree on: no comment, tag, anchor, plain scalar or
// raw line break. Compact, because indentation would grow with the depth of
// every copy an alias made, far past the body that was checked.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::compose {

// The most bytes a written compose file may hold. Aliases let a small body
// name a deep subtree many times; the file holds every copy, and compose
// reads it all on the one apply worker.
inline constexpr size_t kMaxComposeFileBytes = size_t{4} << 20;

// The most characters a mapping key may take as written, its quotes
// included: PyYAML, libyaml and yaml-cpp give up on a flow-mapping key that
// is longer.
inline constexpr size_t kMaxWrittenKeyChars = 1024;

// The characters `key` takes when written as a mapping key, its quotes
// included (a key that is not UTF-8 counts its bytes).
size_t writtenKeyChars(std::string_view key);

// JSON that YAML 1.1 and 1.2 readers alike read back as `tree`:
//   - strings hold printable characters as UTF-8; line breaks (U+0085,
//     U+2028, U+2029), the byte order mark U+FEFF and what PyYAML refuses
//     in a stream (control characters, U+FFFE, U+FFFF) are \u escapes;
//   - floating-point numbers always carry a "." and a signed exponent when
//     they have one ("3.0", "1.0e+22"), the only forms YAML 1.1 reads as
//     floats.
// Errors, naming the value's place ("services.web.environment.A"): "compose
// file: <place> is not UTF-8 text" (no reader would take it as it was
// checked), "compose file: <place> is not a finite number" (JSON has no
// spelling for it), "compose file: the key at <place> takes <n> characters
// when written, more than the 1024 YAML readers take" and "compose file:
// larger than 4194304 bytes when written".
[[nodiscard]] Result<std::string> composeFileText(const nlohmann::json& tree);

}  // namespace tessal::compose
