#include "agent/internal/runtime/compose/values.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/manifest/limits.h"
#include "agent/internal/runtime/compose/interpolation.h"
#include "common/utf8.h"

namespace tessal::compose {
namespace {

using nlohmann::json;

// Configuration values and secrets named many times would otherwise multiply.
constexpr size_t kMaxBodyBytes = manifest::kMaxExpandedBytes;

bool isPlainName(std::string_view name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::ranges::all_of(name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// A placeholder's own characters: letters, digits, "_", "." and "-".
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }

// A placeholder of the body at [start, end); name is without "${" and "}".
struct Found {
  size_t start;
  size_t end;
  std::string_view name;
};

// The longest secret key, so that a key that is not a plain name is looked
// for only as far as one can reach.
size_t longestKey(const std::map<std::string, std::string>& secrets) {
  size_t longest = 0;
  for (const auto& [key, unused] : secrets) longest = std::max(longest, key.size());
  return longest;
}

// Finds the placeholders of a body in one pass, each looked up in the maps,
// so that the cost grows with the text and not with the number of names.
class PlaceholderScanner {
 public:
  explicit PlaceholderScanner(const BodyValues& values) : values_(values), longestKey_(longestKey(values.secrets)) {}

  std::optional<Found> next(std::string_view text, size_t from) const {
    for (size_t at = text.find("${", from); at != std::string_view::npos; at = text.find("${", at + 1)) {
      if (auto found = at_(text, at)) return found;
    }
    return std::nullopt;
  }

  // Its value; nothing for a placeholder of ours that has none.
  std::optional<std::string_view> valueOf(std::string_view name) const {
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

 private:
  std::optional<Found> at_(std::string_view text, size_t at) const {
    size_t end = at + 2;
    while (end < text.size() && isNameChar(text[end])) ++end;
    if (end < text.size() && text[end] == '}') {
      const std::string_view name = text.substr(at + 2, end - at - 2);
      if (ours(name)) return Found{at, end + 1, name};
    }
    // A secret's key may hold any character: the nearest "}" that ends one.
    constexpr std::string_view kSecret = "${secret.";
    if (!text.substr(at).starts_with(kSecret)) return std::nullopt;
    const size_t keyStart = at + kSecret.size();
    for (size_t close = text.find('}', keyStart); close != std::string_view::npos && close - keyStart <= longestKey_;
         close = text.find('}', close + 1)) {
      if (values_.secrets.contains(std::string(text.substr(keyStart, close - keyStart)))) {
        return Found{at, close + 1, text.substr(at + 2, close - at - 2)};
      }
    }
    return std::nullopt;
  }

  bool ours(std::string_view name) const {
    if (name.starts_with("cfg.")) return isPlainName(name.substr(4));
    if (name.starts_with("secret.")) return isPlainName(name.substr(7)) || values_.secrets.contains(std::string(name.substr(7)));
    if (name.starts_with("env.")) return name.size() > 4;
    return values_.named.contains(std::string(name));
  }

  const BodyValues& values_;
  const size_t longestKey_;
};

// Where a split as a shell would make it stands after some text: docker-py's
// of a command written as one text (Python's shlex.split), or the shell's
// that runs a health check's test.
enum class Quote { none, single, dbl, afterBackslash, afterBackslashInDouble };

Quote quoteAfter(Quote q, std::string_view text) {
  for (char c : text) {
    switch (q) {
      case Quote::none:
        if (c == '\\') q = Quote::afterBackslash;
        if (c == '\'') q = Quote::single;
        if (c == '"') q = Quote::dbl;
        break;
      case Quote::single: q = c == '\'' ? Quote::none : q; break;
      case Quote::dbl:
        if (c == '"') q = Quote::none;
        if (c == '\\') q = Quote::afterBackslashInDouble;
        break;
      case Quote::afterBackslash: q = Quote::none; break;
      case Quote::afterBackslashInDouble: q = Quote::dbl; break;
    }
  }
  return q;
}

// text with each character of `chars` after a backslash.
std::string escaped(std::string_view text, std::string_view chars) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (chars.find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

std::string replaceAll(std::string_view text, char c, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == c) {
      out += with;
    } else {
      out += ch;
    }
  }
  return out;
}

// The value as text that the split at q reads back as the value and nothing
// else: whole in single quotes (an empty value stays an argument), or
// escaped inside the template's own quotes, where a shell also reads "$"
// and "`". Nothing right after a backslash, which would take the value's
// first character.
std::optional<std::string> shellQuoted(std::string_view value, Quote q, bool shell) {
  switch (q) {
    case Quote::none: return "'" + replaceAll(value, '\'', R"('\'')") + "'";
    case Quote::single: return replaceAll(value, '\'', R"('\'')");
    case Quote::dbl: return escaped(value, shell ? "\\\"$`" : "\\\"");
    case Quote::afterBackslash:
    case Quote::afterBackslashInDouble: break;
  }
  return std::nullopt;
}

// compose reads "$$" as one "$" and fills in nothing else of it.
std::string dollarsDoubled(std::string_view value) { return replaceAll(value, '$', "$$"); }

// What Python's str.isspace() holds, by which compose 1.29 refuses an
// environment variable's name.
bool isPythonSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// For valid UTF-8.
bool holdsPythonSpace(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = static_cast<unsigned char>(text[i]);
    size_t n = 1;
    if (cp >= 0x80) n = utf8::validRuneLength(text, i, cp);
    if (isPythonSpace(cp)) return true;
    i += n;
  }
  return false;
}

// What compose makes of a string of the tree.
struct Spot {
  bool interpolated = false;  // compose fills in variables: "$$" stands for "$"
  bool words = false;         // split into arguments as a shell would
  bool shell = false;         // and run by a shell, which reads "$" and "`" in double quotes
  bool wholeName = false;     // the whole text names an environment variable
  bool entry = false;         // a "NAME=value" entry: the text before its first "=" is a name
  bool environment = false;   // the name is an environment variable's
  std::string_view separators;  // of a short form compose splits the text by
};

constexpr std::string_view kItem = "[]";

// The short forms compose splits a service's list items by.
std::string_view shortFormSeparators(std::string_view serviceKey) {
  if (serviceKey == "volumes" || serviceKey == "tmpfs") return ":,";  // source:target:mode,mode
  if (serviceKey == "ports") return ":/-";                            // [ip:]host:container[-end]/protocol
  if (serviceKey == "extra_hosts") return ":=";                       // host:ip, host=ip
  return {};
}

class Placer {
 public:
  explicit Placer(const BodyValues& values) : values_(values), scanner_(values) {}

  Status walk(json& v) {
    if (v.is_string()) {
      auto filled = fillString(v.get_ref<std::string&>(), valueSpot());
      if (!filled) return fail(filled.error());
      return {};
    }
    if (v.is_array()) return walkList(v);
    if (!v.is_object()) return {};
    auto& members = v.get_ref<json::object_t&>();
    const bool keysHold =
        std::ranges::any_of(members, [](const auto& m) { return m.first.find("${") != std::string::npos; });
    if (!keysHold) {
      for (auto& [key, member] : members) {
        if (auto ok = count(key.size()); !ok) return ok;
        if (auto ok = walkMember(key, member); !ok) return ok;
      }
      return {};
    }
    // Keys change, so the mapping is made again; a value may not make two
    // of its keys one.
    json::object_t filled;
    std::map<std::string, std::string> placedBy;  // a filled key -> the first placeholder in it
    for (auto& [key, member] : members) {
      Filled k{key, {}, {}};
      if (key.find("${") != std::string::npos) {
        auto got = fill(key, keySpot());
        if (!got) return fail(got.error());
        k = std::move(*got);
      } else if (auto ok = count(key.size()); !ok) {
        return ok;
      }
      if (auto ok = walkMember(k.text, member); !ok) return ok;
      if (filled.contains(k.text)) {
        const std::string& by = k.firstName.empty() ? placedBy[k.text] : k.firstName;
        return fail(fmt::format("{}: its value makes a key the same as another beside it — give a value that differs "
                                "from the other keys there",
                                by));
      }
      if (!k.firstName.empty()) placedBy[k.text] = k.firstName;
      filled.emplace(std::move(k.text), std::move(member));
    }
    members = std::move(filled);
    return {};
  }

  Result<PlacedValues> finish() {
    if (missing_) return fail("unsubstituted placeholder: " + *missing_);
    return std::move(placed_);
  }

 private:
  struct Filled {
    std::string text;
    std::string firstName;  // "cfg.NAME", "secret.KEY", ... of the first value placed, if any
    std::string nameBy;     // of the first value placed in an entry's name, if any
  };

  Status count(size_t bytes) {
    written_ += bytes;
    if (written_ > kMaxBodyBytes) return fail(fmt::format("rendered compose body larger than {} bytes", kMaxBodyBytes));
    return {};
  }

  Result<Filled> fillString(std::string& text, const Spot& spot) {
    if (text.find("${") == std::string::npos) {
      if (auto ok = count(text.size()); !ok) return fail(ok.error());
      return Filled{};
    }
    auto filled = fill(text, spot);
    if (!filled) return filled;
    text = std::move(filled->text);
    return filled;
  }

  // A list, whose "NAME=value" entries must keep their names apart: compose
  // keeps one entry of a name.
  Status walkList(json& list) {
    path_.emplace_back(kItem);
    const bool entries = valueSpot().entry;
    std::unordered_map<std::string, std::string> names;  // an entry's name -> the placeholder that made it
    for (auto& item : list) {
      if (!item.is_string() || !entries) {
        if (auto ok = walk(item); !ok) return ok;
        continue;
      }
      std::string& text = item.get_ref<std::string&>();
      auto filled = fillString(text, valueSpot());
      if (!filled) return fail(filled.error());
      auto [at, fresh] = names.emplace(text.substr(0, text.find('=')), filled->nameBy);
      if (!fresh && (!filled->nameBy.empty() || !at->second.empty())) {
        return fail(fmt::format("{}: its value makes an entry's name the same as another's in the list, and compose "
                                "keeps only one — give a value that differs, or write the entries as a mapping",
                                filled->nameBy.empty() ? at->second : filled->nameBy));
      }
    }
    path_.pop_back();
    return {};
  }

  Status walkMember(const std::string& key, json& member) {
    path_.push_back(key);
    auto ok = walk(member);
    path_.pop_back();
    return ok;
  }

  // A value at path_.
  Spot valueSpot() const {
    Spot spot;
    const size_t n = path_.size();
    spot.interpolated = true;
    const bool serviceKey = n >= 3 && path_[0] == "services";
    spot.words = n == 3 && serviceKey && (path_[2] == "command" || path_[2] == "entrypoint");
    if (n == 4 && serviceKey && path_[2] == "healthcheck" && path_[3] == "test") spot.words = spot.shell = true;
    if (n == 3 && serviceKey && path_[2] == "tmpfs") spot.separators = shortFormSeparators(path_[2]);
    if (n == 4 && path_[3] == kItem) {
      spot.environment = serviceKey && path_[2] == "environment";
      spot.entry = (serviceKey && (spot.environment || path_[2] == "labels" || path_[2] == "sysctls")) ||
                   ((path_[0] == "volumes" || path_[0] == "networks") && path_[2] == "labels");
      if (serviceKey) spot.separators = shortFormSeparators(path_[2]);
    }
    return spot;
  }

  // A key of the mapping at path_.
  Spot keySpot() const {
    Spot spot;
    spot.wholeName = spot.environment = path_.size() == 3 && path_[0] == "services" && path_[2] == "environment";
    return spot;
  }

  // Why the value cannot go where spot says, after the template's text up
  // to it.
  static std::optional<std::string> refusal(std::string_view value, const Spot& spot, bool inName) {
    if (value.find('\0') != std::string_view::npos) {
      return "the value holds a NUL byte, which no compose file, environment or argument carries — remove it";
    }
    if (!utf8::valid(value)) {
      return "the value is not UTF-8 text, which a compose file cannot carry — give it as UTF-8";
    }
    if (auto at = value.find_first_of(spot.separators); at != std::string_view::npos) {
      return fmt::format("the value holds {}, by which compose splits this short form into its fields — give a value "
                         "without it, or write the entry in its long form",
                         quote(value.substr(at, 1)));
    }
    if (!inName) return std::nullopt;
    if (value.find('=') != std::string_view::npos) {
      return spot.wholeName ? "the value names an environment variable, which its \"=\" would split — give a value "
                              "without \"=\""
                            : "the value stands before the \"=\" of a \"NAME=value\" entry, which its own \"=\" would "
                              "move — give a value without \"=\", or write the entries as a mapping";
    }
    if (spot.environment && holdsPythonSpace(value)) {
      return "the value names an environment variable, where compose refuses white space — give a value without it";
    }
    return std::nullopt;
  }

  // Why compose's own "$" syntax, standing at state, would read the value.
  static std::optional<std::string_view> dollarRefusal(DollarState state) {
    switch (state) {
      case DollarState::plain: return std::nullopt;
      case DollarState::afterDollar:
        return "its placeholder follows a lone \"$\", which compose would read with the value as a variable — write "
               "\"$$\" for a literal \"$\"";
      case DollarState::inName:
        return "its placeholder follows a \"$NAME\" without braces, whose name the value would lengthen — write "
               "\"${NAME}\"";
      case DollarState::inBraces:
        return "its placeholder stands inside compose's \"${...}\", which would read the value as its own syntax — "
               "place it outside";
    }
    return std::nullopt;
  }

  Result<Filled> fill(std::string_view text, const Spot& spot) {
    Filled out;
    Quote quote = Quote::none;
    bool pastEquals = false;  // the template's own "=" of an entry
    size_t pos = 0;
    while (auto found = scanner_.next(text, pos)) {
      const std::string_view before = text.substr(pos, found->start - pos);
      if (auto ok = count(before.size()); !ok) return fail(ok.error());
      out.text.append(before);
      const std::string_view placeholder = text.substr(found->start, found->end - found->start);
      const std::string name(found->name);
      // The values placed so far hold only "$$": the state is the text's.
      const DollarState dollar =
          spot.interpolated ? dollarStateAfter(DollarState::plain, before) : DollarState::plain;
      if (spot.words) quote = quoteAfter(quote, composeInterpolated(before, values_.variables));
      pastEquals = pastEquals || before.find('=') != std::string_view::npos;
      pos = found->end;
      auto value = scanner_.valueOf(found->name);
      if (!value) {
        if (!missing_) missing_ = std::string(placeholder);
        if (auto ok = count(placeholder.size()); !ok) return fail(ok.error());
        out.text.append(placeholder);
        continue;
      }
      if (auto why = dollarRefusal(dollar)) return fail(fmt::format("{}: {}", name, *why));
      const bool inName = spot.wholeName || (spot.entry && !pastEquals);
      if (auto why = refusal(*value, spot, inName)) return fail(fmt::format("{}: {}", name, *why));
      std::string form(*value);
      if (spot.words) {
        auto quoted = shellQuoted(form, quote, spot.shell);
        if (!quoted) {
          const std::string_view kind = spot.shell ? "health check's test" : "command";
          return fail(fmt::format("{}: its placeholder follows a \"\\\" in a {} written as one text — write the {} "
                                  "as a list",
                                  name, kind, kind));
        }
        form = std::move(*quoted);
      }
      if (spot.interpolated) form = dollarsDoubled(form);
      if (auto ok = count(form.size()); !ok) return fail(ok.error());
      out.text += form;
      placed_.add(std::string(*value), name);
      placed_.add(form, name);
      if (out.firstName.empty()) out.firstName = name;
      if (inName && out.nameBy.empty()) out.nameBy = name;
    }
    const std::string_view rest = text.substr(pos);
    if (auto ok = count(rest.size()); !ok) return fail(ok.error());
    out.text.append(rest);
    return out;
  }

  const BodyValues& values_;
  const PlaceholderScanner scanner_;
  size_t written_ = 0;             // bytes of the strings and keys filled so far
  std::vector<std::string> path_;  // keys from the top to the node walked; "[]" for a list's item
  std::optional<std::string> missing_;
  PlacedValues placed_;
};

}  // namespace

MaskedBody maskPlaceholders(std::string_view body, const BodyValues& values) {
  MaskedBody masked;
  // Short, so the masked text is no longer than the body for all but
  // hundreds of placeholders; "q" is no YAML escape.
  masked.mark = "qslph";
  while (body.find(masked.mark) != std::string_view::npos) masked.mark += 'q';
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
  for (size_t at = text.find(masked.mark); at != std::string_view::npos; at = text.find(masked.mark, pos)) {
    size_t end = 0;
    auto index = wordAt(text, at, masked, end);
    if (!index) {
      out.append(text.substr(pos, at + masked.mark.size() - pos));
      pos = at + masked.mark.size();
      continue;
    }
    out.append(text.substr(pos, at - pos));
    out += masked.placeholders[*index];
    pos = end;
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

namespace {

// Shorter values are hidden only where they stand apart from a word.
constexpr size_t kShortValue = 4;

}  // namespace

void PlacedValues::add(const std::string& text, std::string_view name) {
  if (text.empty() || placeholderOf_.contains(text)) return;
  placeholderOf_.try_emplace(text, fmt::format("${{{}}}", name));
  // As a refusal quotes it.
  const std::string quoted = quote(text);
  placeholderOf_.try_emplace(quoted.substr(1, quoted.size() - 2), fmt::format("${{{}}}", name));
}

std::string PlacedValues::hide(std::string message) const {
  // The longest first, so that a value holding another is hidden whole.
  std::vector<const std::pair<const std::string, std::string>*> byLength;
  for (const auto& entry : placeholderOf_) {
    if (message.find(entry.first) != std::string::npos) byLength.push_back(&entry);
  }
  std::ranges::sort(byLength, [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  auto alnumAt = [](const std::string& text, size_t at) {
    return at < text.size() && std::isalnum(static_cast<unsigned char>(text[at]));
  };
  for (const auto* entry : byLength) {
    const std::string& value = entry->first;
    std::string out;
    size_t pos = 0;
    for (size_t at = message.find(value); at != std::string::npos; at = message.find(value, pos)) {
      // A value of a few letters inside a word of the message ("a" in
      // "labels") is that word, not the value.
      if (value.size() < kShortValue && ((at > 0 && alnumAt(message, at - 1)) || alnumAt(message, at + value.size()))) {
        out.append(message, pos, at + 1 - pos);
        pos = at + 1;
        continue;
      }
      out.append(message, pos, at - pos);
      out += entry->second;
      pos = at + value.size();
    }
    out.append(message, pos);
    message = std::move(out);
  }
  return message;
}

Result<PlacedValues> placeValues(json& tree, const BodyValues& values) {
  Placer placer(values);
  if (auto ok = placer.walk(tree); !ok) return fail(ok.error());
  return placer.finish();
}

std::optional<std::string> firstPlaceholder(std::string_view text, const BodyValues& values) {
  auto found = PlaceholderScanner(values).next(text, 0);
  if (!found) return std::nullopt;
  return std::string(text.substr(found->start, found->end - found->start));
}

}  // namespace tessal::compose
