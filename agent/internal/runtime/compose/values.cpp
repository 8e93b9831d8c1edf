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
#include "agent/internal/runtime/compose/compose_file.h"
#include "agent/internal/runtime/compose/interpolation.h"
#include "agent/internal/runtime/compose/place.h"
#include "agent/internal/runtime/compose/shell_line.h"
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

// compose reads "$$" as one "$" and fills in nothing else of it.
std::string dollarsDoubled(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == '$') out += c;
  }
  return out;
}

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
  bool interpolated = true;                // compose fills in variables: "$$" stands for "$"
  std::optional<ShellLine::Reader> line;  // split into arguments as a shell would
  bool healthcheckKind = false;            // a health check's "CMD", "CMD-SHELL" or "NONE"
  bool wholeName = false;                  // the whole text names an environment variable
  bool entry = false;                      // a "NAME=value" entry: the text before its first "=" is a name
  bool environment = false;                // the name is an environment variable's
  std::string_view separators;             // of a short form compose splits the text by
  // A separator compose splits at only once: past the template's own, a value may hold it.
  char splitOnce = '\0';
  // The field (between the separators) that is a path in the container.
  std::optional<size_t> containerPath;
};

// The short forms compose splits a service's list items by.
std::string_view shortFormSeparators(std::string_view serviceKey) {
  if (serviceKey == "volumes" || serviceKey == "tmpfs") return ":,";  // source:target:mode,mode
  if (serviceKey == "ports") return ":/-";                            // [ip:]host:container[-end]/protocol
  if (serviceKey == "extra_hosts") return ":=";                       // host:ip, host=ip
  if (serviceKey == "devices") return ":";                            // host:container:permissions
  return {};
}

// A key of the path from the top, or a list's item.
struct Step {
  std::string key;
  std::string hiddenKey;  // the key with its values as placeholders, when it holds any
  bool item = false;
  size_t index = 0;
};

// Why compose's own "$" syntax, standing at state, would read the value.
std::optional<std::string_view> dollarRefusal(DollarState state) {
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

// Why the value cannot go where spot says: after the template's text up to
// it (inName: before the "=" of an entry; pastSplit: past the template's own
// separator that compose splits at once).
std::optional<std::string> refusal(std::string_view value, const Spot& spot, bool inName, bool pastSplit) {
  if (value.find('\0') != std::string_view::npos) {
    return "the value holds a NUL byte, which no compose file, environment or argument carries — remove it";
  }
  if (!utf8::valid(value)) return "the value is not UTF-8 text, which a compose file cannot carry — give it as UTF-8";
  for (char separator : spot.separators) {
    if (pastSplit && separator == spot.splitOnce) continue;
    if (value.find(separator) == std::string_view::npos) continue;
    return fmt::format("the value holds {}, by which compose splits this short form into its fields — give a value "
                       "without it, or write the entry in its long form",
                       quote(std::string_view(&separator, 1)));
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

// The name a span's placeholder stands for ("cfg.NAME").
std::string spanName(const PlacedSpan& span) {
  return span.placeholder.substr(2, span.placeholder.size() - 3);
}

// The value whose span makes a ".." part of the container path in text,
// if any: it would move a mount out of the folder the template named.
std::optional<std::string> dotDotBy(std::string_view text, const std::vector<PlacedSpan>& spans, const Spot& spot) {
  size_t start = 0;
  size_t end = text.size();
  if (spot.separators.find(':') != std::string_view::npos) {
    for (size_t field = 0; field < *spot.containerPath && start != std::string_view::npos; ++field) {
      start = text.find(':', start);
      if (start != std::string_view::npos) ++start;
    }
    if (start == std::string_view::npos) return std::nullopt;
    end = std::min(text.find(':', start), text.size());
  }
  for (size_t part = start; part <= end;) {
    const size_t partEnd = std::min(text.find('/', part), end);
    if (text.substr(part, partEnd - part) == "..") {
      for (const PlacedSpan& span : spans) {
        if (span.start < partEnd && span.end > part) return spanName(span);
      }
    }
    part = partEnd + 1;
  }
  return std::nullopt;
}

class Placer {
 public:
  explicit Placer(const BodyValues& values) : values_(values), scanner_(values) {}

  Status walk(json& v) {
    if (v.is_string()) return fillValue(v.get_ref<std::string&>(), valueSpot());
    if (v.is_array()) return walkList(v);
    if (!v.is_object()) return {};
    auto& members = v.get_ref<json::object_t&>();
    const bool keysHold =
        std::ranges::any_of(members, [](const auto& m) { return m.first.find("${") != std::string::npos; });
    if (!keysHold) {
      for (auto& [key, member] : members) {
        if (auto ok = count(key.size()); !ok) return ok;
        if (auto ok = walkMember(Step{.key = key}, {}, member); !ok) return ok;
      }
      return {};
    }
    // Keys change, so the mapping is made again; a value may not make two
    // of its keys one.
    json::object_t filled;
    std::map<std::string, std::string> placedBy;  // a filled key -> the first placeholder in it
    for (auto& [key, member] : members) {
      Filled k{key, {}, {}, {}};
      if (key.find("${") != std::string::npos) {
        auto got = fill(key, keySpot());
        if (!got) return fail(got.error());
        k = std::move(*got);
        if (auto ok = checkKey(k); !ok) return ok;
      } else if (auto ok = count(key.size()); !ok) {
        return ok;
      }
      Step step{.key = k.text, .hiddenKey = k.spans.empty() ? std::string() : hidden(k)};
      if (auto ok = walkMember(std::move(step), k.spans, member); !ok) return ok;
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
    std::vector<PlacedSpan> spans;
  };

  Status count(size_t bytes) {
    written_ += bytes;
    if (written_ > kMaxBodyBytes) return fail(fmt::format("rendered compose body larger than {} bytes", kMaxBodyBytes));
    return {};
  }

  // text with its values as their placeholders.
  static std::string hidden(const Filled& filled) {
    std::string out;
    size_t pos = 0;
    for (const PlacedSpan& span : filled.spans) {
      out.append(filled.text, pos, span.start - pos);
      out += span.placeholder;
      pos = span.end;
    }
    out.append(filled.text, pos);
    return out;
  }

  // A key made by values: compose and the file's readers take none empty or
  // longer than they read.
  static Status checkKey(const Filled& key) {
    if (key.firstName.empty()) return {};
    if (key.text.empty()) {
      return fail(fmt::format("{}: its value makes a key empty, which compose refuses — give a value that is not "
                              "empty",
                              key.firstName));
    }
    if (writtenKeyChars(key.text) > kMaxWrittenKeyChars) {
      return fail(fmt::format("{}: its value makes a key longer than the {} characters YAML readers take — give a "
                              "shorter value",
                              key.firstName, kMaxWrittenKeyChars));
    }
    return {};
  }

  std::string placeText(bool hiddenKeys) const {
    std::string place;
    for (const Step& step : path_) {
      place = step.item ? itemPlace(place, step.index)
                        : memberPlace(place, hiddenKeys && !step.hiddenKey.empty() ? step.hiddenKey : step.key);
    }
    return place;
  }

  // Notes where values stand in a string at path_, to keep them out of a
  // later refusal.
  void keep(const Filled& filled, bool key) {
    if (filled.spans.empty() || !placed_.keepsStrings()) return;
    placed_.addString(placeText(false), key ? placeText(true) : std::string(), key, filled.text, filled.spans);
  }

  Result<Filled> fillString(std::string& text, const Spot& spot) {
    if (text.find("${") == std::string::npos) {
      if (auto ok = count(text.size()); !ok) return fail(ok.error());
      return Filled{};
    }
    auto filled = fill(text, spot);
    if (!filled) return filled;
    text = filled->text;
    keep(*filled, false);
    return filled;
  }

  Status fillValue(std::string& text, const Spot& spot) {
    auto filled = fillString(text, spot);
    if (!filled) return fail(filled.error());
    return {};
  }

  // A list, whose "NAME=value" entries must keep their names apart: compose
  // keeps one entry of a name.
  Status walkList(json& list) {
    const bool test = path_.size() == 4 && isServiceKey("healthcheck") && path_[3].key == "test";
    const bool shellLine = test && !list.empty() && list[0].is_string() &&
                           composeInterpolated(list[0].get_ref<const std::string&>(), values_.variables) == "CMD-SHELL";
    std::unordered_map<std::string, std::string> names;  // an entry's name -> the placeholder that made it
    for (size_t i = 0; i < list.size(); ++i) {
      path_.push_back(Step{.item = true, .index = i});
      json& item = list[i];
      Spot spot = valueSpot();
      spot.healthcheckKind = test && i == 0;
      if (shellLine && i == 1) spot.line = ShellLine::Reader::shell;
      if (!item.is_string() || !spot.entry) {
        auto ok = item.is_string() ? fillValue(item.get_ref<std::string&>(), spot) : walk(item);
        if (!ok) return ok;
        path_.pop_back();
        continue;
      }
      std::string& text = item.get_ref<std::string&>();
      auto filled = fillString(text, spot);
      if (!filled) return fail(filled.error());
      const std::string name = text.substr(0, text.find('='));
      if (name.empty() && !filled->nameBy.empty()) {
        return fail(fmt::format("{}: its value makes an entry's name empty, which compose refuses — give a value "
                                "that is not empty",
                                filled->nameBy));
      }
      auto [at, fresh] = names.emplace(name, filled->nameBy);
      if (!fresh && (!filled->nameBy.empty() || !at->second.empty())) {
        return fail(fmt::format("{}: its value makes an entry's name the same as another's in the list, and compose "
                                "keeps only one — give a value that differs, or write the entries as a mapping",
                                filled->nameBy.empty() ? at->second : filled->nameBy));
      }
      path_.pop_back();
    }
    return {};
  }

  Status walkMember(Step step, const std::vector<PlacedSpan>& keySpans, json& member) {
    path_.push_back(std::move(step));
    if (!keySpans.empty()) keep(Filled{path_.back().key, {}, {}, keySpans}, true);
    auto ok = walk(member);
    path_.pop_back();
    return ok;
  }

  // Whether path_ is in a service, at its key `key`.
  bool isServiceKey(std::string_view key) const {
    return path_.size() >= 3 && path_[0].key == "services" && !path_[0].item && !path_[1].item &&
           !path_[2].item && path_[2].key == key;
  }

  // A value at path_.
  Spot valueSpot() const {
    Spot spot;
    const size_t n = path_.size();
    if (n == 3 && (isServiceKey("command") || isServiceKey("entrypoint"))) spot.line = ShellLine::Reader::words;
    if (n == 4 && isServiceKey("healthcheck") && path_[3].key == "test") spot.line = ShellLine::Reader::shell;
    if (n == 3 && isServiceKey("tmpfs")) {
      spot.separators = shortFormSeparators("tmpfs");
      spot.containerPath = 0;
    }
    if (n == 4 && path_[3].item) {
      const bool inService = path_[0].key == "services" && !path_[1].item && !path_[2].item;
      spot.environment = isServiceKey("environment");
      spot.entry = (inService && (spot.environment || isServiceKey("labels") || isServiceKey("sysctls"))) ||
                   ((path_[0].key == "volumes" || path_[0].key == "networks") && path_[2].key == "labels");
      if (inService) spot.separators = shortFormSeparators(path_[2].key);
      if (isServiceKey("extra_hosts")) spot.splitOnce = ':';
      if (isServiceKey("volumes")) spot.containerPath = 1;
      if (isServiceKey("tmpfs")) spot.containerPath = 0;
    }
    if (n == 5 && isServiceKey("volumes") && path_[3].item && path_[4].key == "target") spot.containerPath = 0;
    return spot;
  }

  // A key of the mapping at path_.
  Spot keySpot() const {
    Spot spot;
    spot.interpolated = false;  // compose reads keys as written
    if (path_.size() == 3) {
      spot.wholeName = spot.environment = isServiceKey("environment");
      // compose writes each as "host:ip", which the engine splits at its first ":".
      if (isServiceKey("extra_hosts")) spot.separators = ":=";
    }
    return spot;
  }

  Result<Filled> fill(std::string_view text, const Spot& spot) {
    Filled out;
    std::optional<ShellLine> line;
    if (spot.line) line.emplace(*spot.line);
    bool pastEquals = false;  // the template's own "=" of an entry
    bool pastSplit = false;   // the template's own separator that compose splits at once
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
      if (line) line->read(composeInterpolated(before, values_.variables));
      pastEquals = pastEquals || before.find('=') != std::string_view::npos;
      pastSplit = pastSplit || (spot.splitOnce != '\0' && before.find(spot.splitOnce) != std::string_view::npos);
      pos = found->end;
      auto value = scanner_.valueOf(found->name);
      if (!value) {
        if (!missing_) missing_ = std::string(placeholder);
        if (auto ok = count(placeholder.size()); !ok) return fail(ok.error());
        out.text.append(placeholder);
        continue;
      }
      if (auto why = dollarRefusal(dollar)) return fail(fmt::format("{}: {}", name, *why));
      if (spot.healthcheckKind) {
        return fail(fmt::format("{}: its placeholder stands where a health check's test says how it runs — write "
                                "\"CMD\", \"CMD-SHELL\" or \"NONE\" there",
                                name));
      }
      const bool inName = spot.wholeName || (spot.entry && !pastEquals);
      if (auto why = refusal(*value, spot, inName, pastSplit)) return fail(fmt::format("{}: {}", name, *why));
      std::string form(*value);
      if (line) {
        auto quoted = line->place(form);
        if (!quoted) return fail(fmt::format("{}: {}", name, quoted.error()));
        form = std::move(*quoted);
        line->readValue();
      }
      if (spot.interpolated) form = dollarsDoubled(form);
      if (auto ok = count(form.size()); !ok) return fail(ok.error());
      out.spans.push_back({out.text.size(), out.text.size() + form.size(), fmt::format("${{{}}}", name)});
      out.text += form;
      placed_.addValue(*value, form, name);
      if (out.firstName.empty()) out.firstName = name;
      if (inName && out.nameBy.empty()) out.nameBy = name;
    }
    const std::string_view rest = text.substr(pos);
    if (auto ok = count(rest.size()); !ok) return fail(ok.error());
    out.text.append(rest);
    if (spot.containerPath) {
      if (auto by = dotDotBy(out.text, out.spans, spot)) {
        return fail(fmt::format("{}: its value makes \"..\" a part of a path in the container, which would move the "
                                "mount out of the folder the template names — give a value without a \"..\" part",
                                *by));
      }
    }
    return out;
  }

  const BodyValues& values_;
  const PlaceholderScanner scanner_;
  size_t written_ = 0;      // bytes of the strings and keys filled so far
  std::vector<Step> path_;  // from the top to the node walked
  std::optional<std::string> missing_;
  PlacedValues placed_;
};

}  // namespace

namespace {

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
