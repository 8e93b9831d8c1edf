#pragma once
// Placeholders ${NAME} (NAME: letters, digits, "_", "." and "-") in template
// texts. ${instance.id}, ${template.id}, ${cfg.KEY} and ${env.NAME} are
// resolved when a manifest is materialised; ${secret.*} and ${host.*} are left
// for the drivers, and a name that does not resolve stays as written.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::manifest {

// How far full resolution may grow a text beyond its own size. Values that
// hold placeholders are expanded again on the next pass, so a short value
// naming itself k times would otherwise grow to about k^5 copies.
inline constexpr size_t kMaxExpansionBytes = size_t{1} << 20;

// One pass over text: each placeholder whose name `lookup` answers is replaced
// by the answer; the replacement is not scanned again in this pass. Nothing
// (and no more than about maxBytes allocated) when the result would be longer
// than maxBytes.
std::optional<std::string> replacePlaceholders(
    std::string_view text, const std::function<std::optional<std::string>(std::string_view name)>& lookup,
    size_t maxBytes = std::string::npos);

class Substituter {
 public:
  // config: the user's configuration (a mapping); must outlive the substituter.
  Substituter(std::string instanceId, std::string templateId, const nlohmann::json& config);

  // Replaces every resolvable placeholder, then again on the result, at most
  // 5 passes, stopping at the first pass that changes nothing; so a
  // configuration value that itself holds placeholders is expanded. A text
  // that would grow by more than kMaxExpansionBytes is returned as it is,
  // and status() reports it.
  std::string string(std::string_view text) const;

  // For compose bodies: the same with at most 4 passes, and names beginning
  // "cfg." or "secret." are never replaced (the compose driver fills them).
  std::string withoutCfgSecret(std::string_view text) const;

  // The first expansion that went past the bound: "placeholders in a value
  // expand beyond 1048576 bytes".
  [[nodiscard]] Status status() const;

 private:
  std::optional<std::string> lookup(std::string_view name) const;
  std::string repeat(std::string_view text, int passes, bool skipCfgSecret) const;

  std::string instanceId_;
  std::string templateId_;
  const nlohmann::json& config_;
  mutable bool overflowed_ = false;
};

// One pass replacing only ${cfg.KEY}, with flat's value for KEY when present.
std::string resolveCfgPlaceholders(std::string_view text, const std::map<std::string, std::string>& flat);

// The distinct placeholder names in text, in order of first appearance.
std::vector<std::string> findUnresolvedPlaceholders(std::string_view specJson);

}  // namespace tessal::manifest
