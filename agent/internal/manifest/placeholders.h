#pragma once
// Placeholders ${NAME} (NAME: letters, digits, "_", "." and "-") in template
// texts. ${instance.id}, ${template.id}, ${cfg.KEY} and ${env.NAME} are
// resolved when a manifest is materialised; ${secret.*} and ${host.*} are left
// for the drivers, and a name that does not resolve stays as written.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/manifest/limits.h"
#include "common/error.h"

namespace tessal::manifest {

// One pass over text: each placeholder whose name `lookup` answers is replaced
// by the answer; the replacement is not scanned again in this pass. Nothing
// (and no more than about maxBytes allocated) when the result would be longer
// than maxBytes.
std::optional<std::string> replacePlaceholders(
    std::string_view text, const std::function<std::optional<std::string>(std::string_view name)>& lookup,
    size_t maxBytes = std::string::npos);

// Resolves the placeholders of one manifest's texts. The bounds hold for each
// text (kMaxExpansionBytes beyond its own size) and for all the texts it
// resolves together (kMaxExpandedBytes): a text that would pass either is
// returned as it is, status() reports it, and nothing more is expanded.
class Substituter {
 public:
  // config: the user's configuration (a mapping); must outlive the substituter.
  Substituter(std::string instanceId, std::string templateId, const nlohmann::json& config);

  // Replaces every resolvable placeholder, then again on the result, at most
  // 5 passes, stopping at the first pass that changes nothing; so a
  // configuration value that itself holds placeholders is expanded.
  std::string string(std::string_view text) const;

  // The value of one placeholder's name that resolves here (instance.id,
  // template.id, cfg.KEY, env.NAME), or nothing.
  std::optional<std::string> value(std::string_view name) const { return lookup(name); }

  // One pass replacing only ${cfg.KEY}, with the text form of the
  // configuration's value for KEY when it holds one.
  std::string cfgOnly(std::string_view text) const;

  // The first bound passed: "placeholders in a value expand beyond 1048576
  // bytes" or "placeholders expand the manifest beyond 4194304 bytes".
  [[nodiscard]] Status status() const;

 private:
  enum class Overflow { None, Text, Manifest };

  std::optional<std::string> lookup(std::string_view name) const;
  std::string repeat(std::string_view text, int passes,
                     const std::function<std::optional<std::string>(std::string_view)>& resolve) const;

  std::string instanceId_;
  std::string templateId_;
  const nlohmann::json& config_;
  // Bytes of the texts resolved so far.
  mutable size_t resolvedBytes_ = 0;
  mutable Overflow overflow_ = Overflow::None;
};

// The distinct placeholder names in text, in order of first appearance.
std::vector<std::string> findUnresolvedPlaceholders(std::string_view specJson);

}  // namespace tessal::manifest
