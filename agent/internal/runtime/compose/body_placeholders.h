#pragma once
// The placeholders of a template's compose body: ${cfg.NAME}, ${secret.KEY}
// and each placeholder the materialised spec resolved for the body
// (${instance.id}, ${template.id}, ${env.NAME}), found in one pass over a
// text whatever the number of names.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/runtime/compose/env_file.h"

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

// A placeholder of a text at [start, end); name is without "${" and "}".
struct FoundPlaceholder {
  size_t start;
  size_t end;
  std::string_view name;
};

class PlaceholderScanner {
 public:
  explicit PlaceholderScanner(const BodyValues& values);

  // The first placeholder of text at or after `from`, whether it has a value
  // or not.
  std::optional<FoundPlaceholder> next(std::string_view text, size_t from) const;
  // Its value; nothing for a placeholder of ours that has none.
  std::optional<std::string_view> valueOf(std::string_view name) const;

 private:
  std::optional<FoundPlaceholder> at(std::string_view text, size_t at) const;
  bool ours(std::string_view name) const;

  const BodyValues& values_;
  size_t longestKey_ = 0;  // a key that is not a plain name is looked for only as far as one can reach
};

// The first placeholder of text that placeValues would fill, as written
// ("${cfg.NAME}"), whether it has a value or not; nothing when text holds
// none.
std::optional<std::string> firstPlaceholder(std::string_view text, const BodyValues& values);

}  // namespace tessal::compose
