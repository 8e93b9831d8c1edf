#pragma once
// Configuration values and secrets placed into the tree the agent read from a
// template's compose body. Each ${cfg.NAME} and ${secret.KEY} is replaced
// inside the strings and keys of that tree, never in text read afterwards, so
// a value can add, cut or split no structure whatever quoting the template
// gave its placeholder, and a placeholder forming a whole scalar becomes a
// string of exactly the value ("0x1F" stays a text, never a number). A value
// goes in as compose hands it on unchanged:
//   - each "$" as "$$" where compose fills in variables: the values under
//     services, volumes, networks, secrets and configs, never a key (compose
//     reads keys as written);
//   - quoted for the split docker-py makes, as a POSIX shell would, of a
//     service's command or entrypoint written as one text.
// A value holding placeholder-like text is data: nothing fills it again.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::compose {

// A body's text with each placeholder standing as a plain word the text
// does not hold otherwise, so that YAML reads it the same wherever the
// template wrote it: unquoted, "${" would be structure inside "[...]" or
// "{...}". The same placeholder is the same word, so repeated keys stay
// repeated. unmaskPlaceholders puts the placeholders back into the tree read
// from the text, where placeValues then fills them.
struct MaskedBody {
  std::string text;
  std::string mark;                       // every word begins with it
  std::vector<std::string> placeholders;  // word i is mark + i + "z"
};
MaskedBody maskPlaceholders(std::string_view body, const std::map<std::string, std::string>& secrets);
void unmaskPlaceholders(nlohmann::json& tree, const MaskedBody& masked);

// Fills the placeholders of tree, read from a body of bodyBytes bytes, with
// config (${cfg.NAME}) and secrets (${secret.KEY}; a key need not be a plain
// name). Errors, naming the key of a value and never the value:
//   - "unsubstituted placeholder: ${...}" for the first without a value;
//   - "rendered compose body larger than 4194304 bytes" (the body and what
//     its values add; aliased copies count each);
//   - "<cfg.NAME or secret.KEY>: <why the value cannot go there unchanged> —
//     <what to do>": a NUL byte or text that is not UTF-8 (no compose file,
//     environment or argument carries it), an environment variable's name
//     that the value would split or that compose refuses ("=" or white
//     space), a "NAME=value" entry whose name the value would end early, a
//     key that the value makes the same as another beside it, a command
//     written as one text with the placeholder right after a "\".
// On error the tree is left part filled.
[[nodiscard]] Status placeValues(nlohmann::json& tree, size_t bodyBytes,
                                 const std::map<std::string, std::string>& config,
                                 const std::map<std::string, std::string>& secrets);

}  // namespace tessal::compose
