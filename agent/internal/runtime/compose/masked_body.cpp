#include "agent/internal/runtime/compose/masked_body.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

namespace tessal::compose {
namespace {

using nlohmann::json;

// Short, so the masked text is no longer than the body for all but hundreds
// of placeholders; "q" is no YAML escape.
constexpr std::string_view kMarkStem = "qslph";

// The fewest "q"s after kMarkStem that make a mark text does not hold: one
// more than the longest run that follows the stem in it.
size_t markQsPast(std::string_view text) {
  size_t qs = 0;
  for (size_t at = text.find(kMarkStem); at != std::string_view::npos; at = text.find(kMarkStem, at + 1)) {
    size_t end = at + kMarkStem.size();
    while (end < text.size() && text[end] == 'q') ++end;
    qs = std::max(qs, end - at - kMarkStem.size() + 1);
  }
  return qs;
}

size_t markQsPastTree(const json& tree) {
  size_t qs = 0;
  if (tree.is_string()) return markQsPast(tree.get_ref<const std::string&>());
  if (tree.is_array()) {
    for (const auto& item : tree) qs = std::max(qs, markQsPastTree(item));
  } else if (tree.is_object()) {
    for (const auto& [key, member] : tree.items()) qs = std::max({qs, markQsPast(key), markQsPastTree(member)});
  }
  return qs;
}

}  // namespace

MaskedBody maskPlaceholders(std::string_view body, const BodyValues& values, const json* read) {
  MaskedBody masked;
  masked.mark = std::string(kMarkStem) + std::string(std::max(markQsPast(body), read ? markQsPastTree(*read) : 0), 'q');
  const PlaceholderScanner scanner(values);
  std::unordered_map<std::string_view, size_t> index;
  size_t pos = 0;
  while (auto found = scanner.next(body, pos)) {
    masked.text.append(body.substr(pos, found->start - pos));
    pos = found->end;
    const std::string_view text = body.substr(found->start, found->end - found->start);
    auto [at, fresh] = index.emplace(text, masked.placeholders.size());
    if (fresh) masked.placeholders.emplace_back(text);
    masked.text += fmt::format("{}{}z", masked.mark, at->second);
  }
  masked.text.append(body.substr(pos));
  return masked;
}

namespace {

// The index of the word at `at` of text, or nothing; `end` is set past it.
std::optional<size_t> wordAt(std::string_view text, size_t at, const MaskedBody& masked, size_t& end) {
  end = at + masked.mark.size();
  size_t index = 0;
  const size_t digits = end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - digits < 9) {
    index = index * 10 + static_cast<size_t>(text[end++] - '0');
  }
  if (end == digits || end >= text.size() || text[end] != 'z' || index >= masked.placeholders.size()) {
    return std::nullopt;
  }
  ++end;
  return index;
}

// text with each word of masked back as its placeholder.
std::string unmasked(std::string_view text, const MaskedBody& masked) {
  std::string out;
  size_t pos = 0;
  // A word may begin inside what only looks like one ("qslph" + "qslphq0z"
  // where the mark is "qslphq"): after a miss, look again one further on.
  for (size_t at = text.find(masked.mark); at != std::string_view::npos; at = text.find(masked.mark, at + 1)) {
    size_t end = 0;
    auto index = wordAt(text, at, masked, end);
    if (!index) continue;
    out.append(text.substr(pos, at - pos));
    out += masked.placeholders[*index];
    pos = end;
    at = end - 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

void unmaskPlaceholders(json& tree, const MaskedBody& masked) {
  if (masked.placeholders.empty()) return;
  if (tree.is_string()) {
    std::string& text = tree.get_ref<std::string&>();
    if (text.find(masked.mark) != std::string::npos) text = unmasked(text, masked);
  } else if (tree.is_array()) {
    for (auto& item : tree) unmaskPlaceholders(item, masked);
  } else if (tree.is_object()) {
    json::object_t back;
    for (auto& [key, member] : tree.get_ref<json::object_t&>()) {
      unmaskPlaceholders(member, masked);
      back.emplace(key.find(masked.mark) == std::string::npos ? key : unmasked(key, masked), std::move(member));
    }
    tree.get_ref<json::object_t&>() = std::move(back);
  }
}

std::string unmaskText(std::string_view text, const MaskedBody& masked) { return unmasked(text, masked); }

std::optional<std::string> placeholderAfterEscape(const MaskedBody& masked, std::string_view error) {
  if (error.find(fmt::format("unknown escape character: {}", masked.mark[0])) == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view text = masked.text;
  for (size_t at = text.find(masked.mark); at != std::string_view::npos; at = text.find(masked.mark, at + 1)) {
    size_t backslashes = 0;
    while (backslashes < at && text[at - 1 - backslashes] == '\\') ++backslashes;
    size_t end = 0;
    auto index = wordAt(text, at, masked, end);
    if (backslashes % 2 == 0 || !index) continue;
    const std::string& placeholder = masked.placeholders[*index];
    return fmt::format("{}: its placeholder follows a \"\\\" in a double-quoted text, where YAML reads an escape — "
                       "write \"\\\\\" for a backslash, or quote the text with single quotes",
                       placeholder.substr(2, placeholder.size() - 3));
  }
  return std::nullopt;
}

}  // namespace tessal::compose
