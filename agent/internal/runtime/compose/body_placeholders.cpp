/*
 * Finds ${...} placeholders in a compose body text and looks up their values in the config, secret
 * and named maps of a BodyValues. The scanner keeps only a reference to that BodyValues. next
 * tries each "${" from an offset and asks at() whether one of ours begins there. valueOf sends
 * cfg. and secret. names to their maps by the rest of the name, and every other name to named by
 * the whole name.
 */
#include "agent/internal/runtime/compose/body_placeholders.h"

#include <algorithm>
#include <cctype>

namespace tessal::compose {
namespace {

bool isPlainName(std::string_view name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::ranges::all_of(name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// A placeholder's own characters: letters, digits, "_", "." and "-".
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }

}  // namespace

PlaceholderScanner::PlaceholderScanner(const BodyValues& values) : values_(values) {
  // longestKey_ bounds the search for secret keys that hold other characters; it stays 0 when
  // there are no secrets.
  for (const auto& [key, unused] : values.secrets) longestKey_ = std::max(longestKey_, key.size());
}

std::optional<FoundPlaceholder> PlaceholderScanner::next(std::string_view text, size_t from) const {
  // A rejected "${" is skipped by one character only. So in "${${cfg.a}" the first try fails on
  // the second "$", and the placeholder at offset 2 is still found.
  for (size_t start = text.find("${", from); start != std::string_view::npos; start = text.find("${", start + 1)) {
    if (auto found = at(text, start)) return found;
  }
  return std::nullopt;
}

std::optional<std::string_view> PlaceholderScanner::valueOf(std::string_view name) const {
  // A name without a cfg. or secret. prefix is looked up whole in named, env.NAME included. So an
  // env.NAME that named lacks yields nothing.
  const std::map<std::string, std::string>* map = &values_.named;
  std::string key(name);
  if (name.starts_with("cfg.")) {
    map = &values_.config;
    key = name.substr(4);
  } else if (name.starts_with("secret.")) {
    map = &values_.secrets;
    key = name.substr(7);
  }
  if (auto it = map->find(key); it != map->end()) return it->second;
  return std::nullopt;
}

std::optional<FoundPlaceholder> PlaceholderScanner::at(std::string_view text, size_t at) const {
  size_t end = at + 2;
  while (end < text.size() && isNameChar(text[end])) ++end;
  // For "${cfg.PORT}x" the run stops at "}" and the placeholder spans [0, 11), with the name
  // "cfg.PORT".
  if (end < text.size() && text[end] == '}') {
    const std::string_view name = text.substr(at + 2, end - at - 2);
    if (ours(name)) return FoundPlaceholder{at, end + 1, name};
  }
  // A secret's key may hold any character: the nearest "}" that ends one.
  constexpr std::string_view kSecret = "${secret.";
  if (!text.substr(at).starts_with(kSecret)) return std::nullopt;
  const size_t keyStart = at + kSecret.size();
  // Each later "}" is tried in turn, so a secret key that itself holds "}" still matches. The
  // search ends once the candidate would be longer than every secret key.
  for (size_t close = text.find('}', keyStart); close != std::string_view::npos && close - keyStart <= longestKey_;
       close = text.find('}', close + 1)) {
    if (values_.secrets.contains(std::string(text.substr(keyStart, close - keyStart)))) {
      return FoundPlaceholder{at, close + 1, text.substr(at + 2, close - at - 2)};
    }
  }
  return std::nullopt;
}

bool PlaceholderScanner::ours(std::string_view name) const {
  if (name.starts_with("cfg.")) return isPlainName(name.substr(4));
  // A plain secret name counts even when it has no value, so it can be reported as unset.
  if (name.starts_with("secret.")) return isPlainName(name.substr(7)) || values_.secrets.contains(std::string(name.substr(7)));
  // A bare "${env.}" is not ours.
  if (name.starts_with("env.")) return name.size() > 4;
  return values_.named.contains(std::string(name));
}

std::optional<std::string> firstPlaceholder(std::string_view text, const BodyValues& values) {
  auto found = PlaceholderScanner(values).next(text, 0);
  if (!found) return std::nullopt;
  return std::string(text.substr(found->start, found->end - found->start));
}

}  // namespace tessal::compose
