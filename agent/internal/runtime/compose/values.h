#pragma once
// Values placed into the tree the agent read from a template's compose body.
// Each ${cfg.NAME}, ${secret.KEY} and each placeholder the materialised spec
// resolved for the body (${instance.id}, ${template.id}, ${env.NAME}) is
// replaced inside the strings and keys of that tree, never in text read
// afterwards, so a value can add, cut or split no structure whatever quoting
// the template gave its placeholder, and a placeholder forming a whole scalar
// becomes a string of exactly the value ("0x1F" stays a text, never a
// number). A value goes in as compose hands it on unchanged:
//   - each "$" as "$$" in every value (compose reads keys as written), the
//     same in every section, top-level "x-*" included, as the body policy
//     reads them;
//   - quoted for the split docker-py makes, as a POSIX shell would, of a
//     service's command or entrypoint written as one text, and for the shell
//     that runs a health check's shell line (its test written as one text,
//     or the item after "CMD-SHELL"); the quotes open there are read after
//     compose filled in the env file's variables (shell_line.h).
// A value holding placeholder-like text is data: nothing fills it again.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/compose/env_file.h"
#include "agent/internal/runtime/compose/placed_values.h"
#include "common/error.h"

namespace tessal::compose {

// What a body's placeholders stand for.
struct BodyValues {
  const std::map<std::string, std::string>& config;   // ${cfg.NAME}
  const std::map<std::string, std::string>& secrets;  // ${secret.KEY}; a key need not be a plain name
  // By the whole name: "instance.id", "template.id", "env.NAME" (an
  // ${env.NAME} missing here is unset).
  const std::map<std::string, std::string>& named;
  const EnvValues& variables;  // the env file's
};

// A body's text with each placeholder standing as a plain word the text
// does not hold otherwise, so that YAML reads it the same wherever the
// template wrote it: unquoted, "${" would be structure inside "[...]" or
// "{...}". The same placeholder is the same word, so repeated keys stay
// repeated. The word begins with a letter that is no YAML escape, so a
// placeholder right after a "\" in a double-quoted text fails the reading
// (placeholderAfterEscape names it) rather than losing the word's first
// letter. unmaskPlaceholders puts the placeholders back into the tree read
// from the text, where placeValues then fills them.
// YAML's escapes can spell a word the text does not hold ("qslp\x680z"):
// given `read`, the tree read from an earlier masking of the same body, the
// mark is one that no string or key of that tree holds either, so a word
// can only be one of the placeholders' (the words differ in their mark
// alone, which no escape adjoins).
struct MaskedBody {
  std::string text;
  std::string mark;                       // every word begins with it
  std::vector<std::string> placeholders;  // word i is mark + i + "z"
};
MaskedBody maskPlaceholders(std::string_view body, const BodyValues& values,
                            const nlohmann::json* read = nullptr);
void unmaskPlaceholders(nlohmann::json& tree, const MaskedBody& masked);
// text (a refusal of the reading) with each word back as its placeholder.
std::string unmaskText(std::string_view text, const MaskedBody& masked);

// For a reading of masked.text that failed with `error`: "<name>: its
// placeholder follows a \"\\\" ..." when the reader refused the escape a
// placeholder's word made; nothing otherwise.
std::optional<std::string> placeholderAfterEscape(const MaskedBody& masked, std::string_view error);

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
//     1.29 reads it), a placeholder that a command or a health check's shell
//     line cannot take as plain data (shell_line.h), or one that stands for
//     the kind of a health check's test.
// On error the tree is left part filled.
[[nodiscard]] Result<PlacedValues> placeValues(nlohmann::json& tree, const BodyValues& values);

// The first placeholder of text that placeValues would fill, as written
// ("${cfg.NAME}"), whether it has a value or not; nothing when text holds
// none.
std::optional<std::string> firstPlaceholder(std::string_view text, const BodyValues& values);

}  // namespace tessal::compose
