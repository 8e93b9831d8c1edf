#include "agent/internal/runtime/compose/placed_values.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/error.h"

namespace tessal::compose {
namespace {

// Shorter values are hidden only where they stand apart from a word.
constexpr size_t kShortValue = 4;

// What is kept of the strings that hold values, so that a body of many of
// them costs no more than this; past it a refusal hides values everywhere.
constexpr size_t kMaxKeptBytes = size_t{1} << 20;

constexpr std::string_view kRefusalPrefix = "compose body: ";

bool alnumAt(std::string_view text, size_t at) {
  return at < text.size() && std::isalnum(static_cast<unsigned char>(text[at]));
}

// Whether the value at [at, end) of text is all a quote pair holds.
bool quotedWhole(std::string_view text, size_t at, size_t end) {
  return at > 0 && end < text.size() && (text[end] == '"' || text[end] == '\'') && text[at - 1] == text[end];
}

// Whether a short value at [at, end) of text may be the text's own words:
// inside a word ("a" in "labels"), or, in a program's own message
// (`message`), a value without a letter or digit (" ", ":") anywhere but as
// all a quote pair holds, where such a message shows a value. Elsewhere that
// value is no more than the message's punctuation, which no one can tell
// apart from it.
bool mayBeOwnWords(std::string_view text, size_t at, size_t end, bool message) {
  const std::string_view value = text.substr(at, end - at);
  if (value.size() >= kShortValue) return false;
  if (message && std::ranges::none_of(value, [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
    return !quotedWhole(text, at, end);
  }
  return (at > 0 && alnumAt(text, at - 1)) || alnumAt(text, end);
}

// text with each text of `forms` (a value, longest first) as its placeholder.
std::string replaceForms(std::string text, const std::vector<const std::pair<const std::string, std::string>*>& forms,
                         bool message) {
  for (const auto* entry : forms) {
    const std::string& value = entry->first;
    std::string out;
    size_t pos = 0;
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, pos)) {
      if (mayBeOwnWords(text, at, at + value.size(), message)) {
        out.append(text, pos, at + 1 - pos);
        pos = at + 1;
        continue;
      }
      out.append(text, pos, at - pos);
      out += entry->second;
      pos = at + value.size();
    }
    out.append(text, pos);
    text = std::move(out);
  }
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// What quote() made `quoted` of; nothing for another form.
std::optional<std::string> unquoted(std::string_view quoted) {
  std::string out;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      out += quoted[i];
      continue;
    }
    if (++i + 1 >= quoted.size()) return std::nullopt;
    switch (quoted[i]) {
      case '"':
      case '\\': out += quoted[i]; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        if (i + 3 >= quoted.size() || hexDigit(quoted[i + 1]) < 0 || hexDigit(quoted[i + 2]) < 0) return std::nullopt;
        out += static_cast<char>(hexDigit(quoted[i + 1]) * 16 + hexDigit(quoted[i + 2]));
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// The parts the policy quotes of a string: the whole, or a field between
// the separators of a short form or an entry, white space trimmed.
bool isFieldEdge(char c) { return c == ':' || c == '=' || c == ',' || c == ' ' || c == '\t'; }

bool isPlaceEnd(std::string_view text, size_t at, std::string_view ends) {
  return at == text.size() || ends.find(text[at]) != std::string_view::npos;
}

// The length of the place of tree that text begins with ("services.web.
// volumes[0]" in "services.web.volumes[0] host bind ..."), or 0.
size_t leadingPlace(std::string_view text, const nlohmann::json& tree) {
  size_t at = 0;
  for (const nlohmann::json* node = &tree;;) {
    const std::string_view rest = text.substr(at);
    if (node->is_object()) {
      const size_t dot = at == 0 ? 0 : 1;
      if (dot == 1 && !rest.starts_with('.')) return at;
      // The longest key that stands here, so "a.b" wins over "a".
      const nlohmann::json* next = nullptr;
      size_t length = 0;
      for (const auto& [key, member] : node->items()) {
        if (key.size() >= length && !key.empty() && rest.substr(dot).starts_with(key) &&
            isPlaceEnd(rest, dot + key.size(), " .[:")) {
          next = &member;
          length = key.size();
        }
      }
      if (next == nullptr) return at;
      at += dot + length;
      node = next;
    } else if (node->is_array() && at > 0 && rest.starts_with('[')) {
      size_t index = 0;
      size_t end = 1;
      while (end < rest.size() && end < 12 && rest[end] >= '0' && rest[end] <= '9') {
        index = index * 10 + static_cast<size_t>(rest[end++] - '0');
      }
      if (end == 1 || end >= rest.size() || rest[end] != ']' || index >= node->size()) return at;
      at += end + 1;
      node = &(*node)[index];
    } else {
      return at;
    }
  }
}

}  // namespace

void PlacedValues::addValue(std::string_view value, std::string_view placed, std::string_view name) {
  const std::string placeholder = fmt::format("${{{}}}", name);
  for (std::string_view form : {value, placed}) {
    if (form.empty() || placeholderOf_.contains(std::string(form))) continue;
    placeholderOf_.try_emplace(std::string(form), placeholder);
    // As a refusal quotes it.
    const std::string quoted = quote(form);
    placeholderOf_.try_emplace(quoted.substr(1, quoted.size() - 2), placeholder);
  }
}

void PlacedValues::addString(std::string place, std::string hiddenPlace, bool key, std::string text,
                             std::vector<PlacedSpan> spans) {
  if (overBudget_) return;
  stringBytes_ += place.size() + hiddenPlace.size() + text.size() + spans.size() * sizeof(PlacedSpan);
  if (stringBytes_ > kMaxKeptBytes) {
    overBudget_ = true;
    strings_.clear();
    return;
  }
  strings_.push_back({std::move(place), std::move(hiddenPlace), key, std::move(text), std::move(spans)});
}

std::string PlacedValues::hideEverywhere(std::string text) const {
  // The longest first, so that a value holding another is hidden whole.
  std::vector<const std::pair<const std::string, std::string>*> forms;
  for (const auto& entry : placeholderOf_) {
    if (text.find(entry.first) != std::string::npos) forms.push_back(&entry);
  }
  std::ranges::sort(forms, [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  return replaceForms(std::move(text), forms, /*message=*/true);
}

std::string PlacedValues::hideQuoted(std::string_view quoted, const std::vector<const PlacedString*>& scope) const {
  if (auto content = unquoted(quoted); content && !content->empty()) {
    for (const PlacedString* s : scope) {
      const std::string& text = s->text;
      for (size_t at = text.find(*content); at != std::string::npos; at = text.find(*content, at + 1)) {
        const size_t end = at + content->size();
        if ((at > 0 && !isFieldEdge(text[at - 1])) || (end < text.size() && !isFieldEdge(text[end]))) continue;
        std::string hidden;
        size_t pos = at;
        for (const PlacedSpan& span : s->spans) {
          if (span.end <= at || span.start >= end) continue;
          if (span.start > pos) hidden.append(text, pos, span.start - pos);
          hidden += span.placeholder;
          pos = std::min(std::max(pos, span.end), end);
        }
        if (pos == at && hidden.empty()) continue;  // no value in this part
        if (pos < end) hidden.append(text, pos, end - pos);
        return quote(hidden);
      }
    }
  }
  // Not a part of those strings as the policy cuts them: the values of the
  // place, wherever they stand in it.
  std::set<std::string_view> placeholders;
  for (const PlacedString* s : scope) {
    for (const PlacedSpan& span : s->spans) placeholders.insert(span.placeholder);
  }
  std::vector<const std::pair<const std::string, std::string>*> forms;
  for (const auto& entry : placeholderOf_) {
    if (placeholders.contains(entry.second) && quoted.find(entry.first) != std::string_view::npos) {
      forms.push_back(&entry);
    }
  }
  std::ranges::sort(forms, [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  return replaceForms(std::string(quoted), forms, /*message=*/false);
}

std::string PlacedValues::hideInRefusal(std::string_view message, const nlohmann::json& tree) const {
  if (overBudget_) return hideEverywhere(std::string(message));
  const size_t bodyStart = message.starts_with(kRefusalPrefix) ? kRefusalPrefix.size() : 0;
  const std::string_view body = message.substr(bodyStart);
  // The strings on the line of the place the refusal names: the place
  // itself, what it holds, or what holds it; all for a refusal of the whole.
  const std::string_view named = body.substr(0, leadingPlace(body, tree));
  auto holds = [](std::string_view outer, std::string_view inner) {
    return inner.starts_with(outer) && isPlaceEnd(inner, outer.size(), ".[");
  };
  std::vector<const PlacedString*> scope;
  for (const PlacedString& s : strings_) {
    if (named.empty() || holds(named, s.place) || holds(s.place, named)) scope.push_back(&s);
  }

  std::string out(message.substr(0, bodyStart));
  bool explained = false;  // past the refusal's own explanation
  for (size_t i = bodyStart; i < message.size();) {
    const std::string_view rest = message.substr(i);
    if (i == bodyStart || message[i - 1] == ' ') {
      // A place naming a key a value made: the longest that stands here.
      const PlacedString* named = nullptr;
      for (const PlacedString& s : strings_) {
        if (s.key && rest.starts_with(s.place) && isPlaceEnd(rest, s.place.size(), " :.[,") &&
            (named == nullptr || s.place.size() > named->place.size())) {
          named = &s;
        }
      }
      if (named != nullptr) {
        out += named->hiddenPlace;
        i += named->place.size();
        continue;
      }
    }
    if (message[i] == '"') {
      if (const size_t end = quotedEnd(message, i); end != std::string_view::npos) {
        const std::string_view quoted = message.substr(i, end - i);
        out += explained ? std::string(quoted) : hideQuoted(quoted, scope);
        i = end;
        continue;
      }
    }
    if (rest.starts_with(" (") || rest.starts_with(" — ")) explained = true;
    out += message[i++];
  }
  return out;
}

}  // namespace tessal::compose
