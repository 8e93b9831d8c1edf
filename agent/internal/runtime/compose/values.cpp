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
#include "agent/internal/runtime/compose/command_split.h"
#include "agent/internal/runtime/compose/compose_file.h"
#include "agent/internal/runtime/compose/interpolation.h"
#include "agent/internal/runtime/compose/place.h"
#include "common/utf8.h"

namespace tessal::compose {
namespace {

using nlohmann::json;

// Configuration values and secrets named many times would otherwise multiply.
constexpr size_t kMaxBodyBytes = manifest::kMaxExpandedBytes;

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
  bool split = false;                      // a command written as one text, which docker-py splits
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
    std::unordered_map<std::string, std::string> names;  // an entry's name -> the placeholder that made it
    for (size_t i = 0; i < list.size(); ++i) {
      path_.push_back(Step{.item = true, .index = i});
      json& item = list[i];
      Spot spot = valueSpot();
      spot.healthcheckKind = test && i == 0;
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
    spot.split = n == 3 && (isServiceKey("command") || isServiceKey("entrypoint"));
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
    CommandQuoting quoting;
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
      if (spot.split) quoting.read(composeInterpolated(before, values_.variables));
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
      if (spot.split) {
        auto quoted = quoting.place(form);
        if (!quoted) return fail(fmt::format("{}: {}", name, quoted.error()));
        form = std::move(*quoted);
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

Result<PlacedValues> placeValues(json& tree, const BodyValues& values) {
  Placer placer(values);
  if (auto ok = placer.walk(tree); !ok) return fail(ok.error());
  return placer.finish();
}

}  // namespace tessal::compose
