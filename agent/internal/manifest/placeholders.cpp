/*
 * Expands ${name} placeholders: replacePlaceholders makes one left-to-right scan with a caller's
 * lookup, and Substituter repeats it over its own names until the text stops changing or the pass
 * limit is reached. One Substituter sums the bytes it produces; once a size bound is crossed it
 * records which one and returns later texts untouched, so status() is read after the whole walk.
 */
#include "agent/internal/manifest/placeholders.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/internal/manifest/scalars.h"
#include "agent/internal/manifest/tree.h"

namespace tessal::manifest {
namespace {

const RE2& placeholderRe() {
  // A name is one or more letters, digits, '_', '.' or '-'; "${}" is plain text.
  static const RE2 re(R"(\$\{([a-zA-Z0-9_.\-]+)\})");
  return re;
}

constexpr int kFullPasses = 5;

}  // namespace

std::optional<std::string> replacePlaceholders(
    std::string_view text, const std::function<std::optional<std::string>(std::string_view name)>& lookup,
    size_t maxBytes) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= text.size() && placeholderRe().Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    std::string_view name(groups[1].data(), groups[1].size());
    if (auto value = lookup(name)) {
      out += *value;
    } else {
      // A name with no value is copied back as written, for a later pass or for
      // findUnresolvedPlaceholders.
      out.append(text.substr(start, end - start));
    }
    // Checked after every match, so a runaway expansion is abandoned as soon as it passes
    // maxBytes.
    if (out.size() > maxBytes) return std::nullopt;
    pos = end;
  }
  out.append(text.substr(pos));
  if (out.size() > maxBytes) return std::nullopt;
  return out;
}

Substituter::Substituter(std::string instanceId, std::string templateId, const nlohmann::json& config)
    : instanceId_(std::move(instanceId)), templateId_(std::move(templateId)), config_(config) {}

std::optional<std::string> Substituter::lookup(std::string_view name) const {
  if (name == "instance.id") return instanceId_;
  if (name == "template.id") return templateId_;
  if (name.starts_with("cfg.")) {
    const auto* value = member(config_, name.substr(4));
    if (value == nullptr) return std::nullopt;
    return toString(*value);
  }
  if (name.starts_with("env.")) {
    const char* value = std::getenv(std::string(name.substr(4)).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string Substituter::repeat(std::string_view text, int passes,
                                const std::function<std::optional<std::string>(std::string_view)>& resolve) const {
  // After an overflow, every later value skips expansion, which keeps thousands of uses of a huge
  // value fast.
  if (text.empty() || overflow_ != Overflow::None) return std::string(text);
  const size_t textBound = text.size() + kMaxExpansionBytes;
  const size_t manifestLeft = kMaxExpandedBytes - std::min(resolvedBytes_, kMaxExpandedBytes);
  const size_t maxBytes = std::min(textBound, manifestLeft);
  std::string current(text);
  for (int pass = 0; pass < passes; ++pass) {
    auto next = replacePlaceholders(current, resolve, maxBytes);
    if (!next) {
      // Blame goes to the bound in force, Text on a tie; the original text is returned, not the
      // partial expansion.
      overflow_ = maxBytes == textBound ? Overflow::Text : Overflow::Manifest;
      return std::string(text);
    }
    // A pass that changes nothing ends the loop, e.g. a value that is exactly its own placeholder.
    if (*next == current) break;
    current = std::move(*next);
  }
  resolvedBytes_ += current.size();
  return current;
}

std::string Substituter::string(std::string_view text) const {
  return repeat(text, kFullPasses, [&](std::string_view name) { return lookup(name); });
}

std::string Substituter::cfgOnly(std::string_view text) const {
  // One pass over cfg.* names only, so placeholders inside an inserted value stay as written.
  return repeat(text, 1, [&](std::string_view name) -> std::optional<std::string> {
    if (!name.starts_with("cfg.")) return std::nullopt;
    return lookup(name);
  });
}

Status Substituter::status() const {
  switch (overflow_) {
    case Overflow::None: return {};
    case Overflow::Text: return fail(fmt::format("placeholders in a value expand beyond {} bytes", kMaxExpansionBytes));
    case Overflow::Manifest:
      return fail(fmt::format("placeholders expand the manifest beyond {} bytes", kMaxExpandedBytes));
  }
  return {};
}

std::vector<std::string> findUnresolvedPlaceholders(std::string_view specJson) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  // The lookup never answers, so the scan only gathers names, first appearance first, without
  // repeats.
  replacePlaceholders(specJson, [&](std::string_view name) -> std::optional<std::string> {
    if (seen.emplace(name).second) names.emplace_back(name);
    return std::nullopt;
  });
  return names;
}

}  // namespace tessal::manifest
