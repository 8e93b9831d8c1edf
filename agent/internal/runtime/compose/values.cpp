#include "agent/internal/runtime/compose/values.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/internal/manifest/limits.h"
#include "common/quote_meta.h"
#include "common/utf8.h"

namespace tessal::compose {
namespace {

using nlohmann::json;

// Configuration values and secrets named many times would otherwise multiply.
constexpr size_t kMaxBodyBytes = manifest::kMaxExpandedBytes;

// ${cfg.NAME}, and ${secret.KEY} for a plain name or one of the keys given
// (which the secrets schema does not restrict to plain names), for a
// pattern read as Latin-1: a key matches its bytes, whatever they are.
std::string placeholderPattern(const std::map<std::string, std::string>& secrets) {
  std::string keys = "[A-Za-z_][A-Za-z0-9_]*";
  for (const auto& [key, unused] : secrets) keys += "|" + quoteMeta(key);
  return R"(\$\{(?:cfg\.([A-Za-z_][A-Za-z0-9_]*)|secret\.()" + keys + R"())\})";
}

RE2::Options bytewise() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// Where docker-py's split of a command written as one text (Python's
// shlex.split) stands after some text.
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
// escaped inside the template's own quotes. Nothing right after a backslash,
// which would take the value's first character.
std::optional<std::string> shellQuoted(std::string_view value, Quote q) {
  switch (q) {
    case Quote::none: return "'" + replaceAll(value, '\'', R"('\'')") + "'";
    case Quote::single: return replaceAll(value, '\'', R"('\'')");
    case Quote::dbl: return replaceAll(replaceAll(value, '\\', R"(\\)"), '"', R"(\")");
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
  bool wholeName = false;     // the whole text names an environment variable
  bool entry = false;         // a "NAME=value" entry: the text before its first "=" is a name
  bool environment = false;   // the name is an environment variable's
};

// The sections whose values compose fills variables into.
bool isInterpolatedSection(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kSections = {"services", "volumes", "networks", "secrets",
                                                                "configs"};
  return std::ranges::find(kSections, key) != kSections.end();
}

constexpr std::string_view kItem = "[]";

class Placer {
 public:
  Placer(size_t bodyBytes, const std::map<std::string, std::string>& config,
         const std::map<std::string, std::string>& secrets)
      : bytes_(bodyBytes), config_(config), secrets_(secrets), re_(placeholderPattern(secrets), bytewise()) {}

  Status walk(json& v) {
    if (v.is_string()) {
      std::string& text = v.get_ref<std::string&>();
      if (text.find("${") == std::string::npos) return {};
      auto filled = fill(text, valueSpot());
      if (!filled) return fail(filled.error());
      text = std::move(filled->text);
      return {};
    }
    if (v.is_array()) {
      path_.emplace_back(kItem);
      for (auto& item : v) {
        if (auto ok = walk(item); !ok) return ok;
      }
      path_.pop_back();
      return {};
    }
    if (!v.is_object()) return {};
    auto& members = v.get_ref<json::object_t&>();
    const bool keysHold =
        std::ranges::any_of(members, [](const auto& m) { return m.first.find("${") != std::string::npos; });
    if (!keysHold) {
      for (auto& [key, member] : members) {
        if (auto ok = walkMember(key, member); !ok) return ok;
      }
      return {};
    }
    // Keys change, so the mapping is made again; a value may not make two
    // of its keys one.
    json::object_t filled;
    std::map<std::string, std::string> placedBy;  // a filled key -> the first placeholder in it
    for (auto& [key, member] : members) {
      Filled k{key, {}};
      if (key.find("${") != std::string::npos) {
        auto got = fill(key, keySpot());
        if (!got) return fail(got.error());
        k = std::move(*got);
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

  Status finish() const {
    if (missing_) return fail("unsubstituted placeholder: " + *missing_);
    return {};
  }

 private:
  struct Filled {
    std::string text;
    std::string firstName;  // "cfg.NAME" or "secret.KEY" of the first value placed, if any
  };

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
    spot.interpolated = n >= 1 && isInterpolatedSection(path_[0]);
    const bool serviceKey = n >= 3 && path_[0] == "services";
    spot.words = n == 3 && serviceKey && (path_[2] == "command" || path_[2] == "entrypoint");
    if (n == 4 && path_[3] == kItem) {
      spot.environment = serviceKey && path_[2] == "environment";
      spot.entry = (serviceKey && (spot.environment || path_[2] == "labels" || path_[2] == "sysctls")) ||
                   ((path_[0] == "volumes" || path_[0] == "networks") && path_[2] == "labels");
    }
    return spot;
  }

  // A key of the mapping at path_.
  Spot keySpot() const {
    Spot spot;
    spot.wholeName = spot.environment = path_.size() == 3 && path_[0] == "services" && path_[2] == "environment";
    return spot;
  }

  std::optional<std::string> valueOf(const re2::StringPiece* groups) const {
    if (groups[1].data() != nullptr) {
      if (auto it = config_.find(std::string(groups[1].data(), groups[1].size())); it != config_.end()) {
        return it->second;
      }
    } else if (auto it = secrets_.find(std::string(groups[2].data(), groups[2].size())); it != secrets_.end()) {
      return it->second;
    }
    return std::nullopt;
  }

  // Why the value of name cannot go where spot says, after the template's
  // text up to it.
  static std::optional<std::string> refusal(std::string_view value, const Spot& spot, bool inName) {
    if (value.find('\0') != std::string_view::npos) {
      return "the value holds a NUL byte, which no compose file, environment or argument carries — remove it";
    }
    if (!utf8::valid(value)) {
      return "the value is not UTF-8 text, which a compose file cannot carry — give it as UTF-8";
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

  Result<Filled> fill(std::string_view text, const Spot& spot) {
    Filled out;
    std::vector<re2::StringPiece> m(3);
    const re2::StringPiece input(text.data(), text.size());
    Quote quote = Quote::none;
    bool pastEquals = false;  // the template's own "=" of an entry
    size_t pos = 0;
    while (pos < text.size() && re_.Match(input, pos, text.size(), RE2::UNANCHORED, m.data(), 3)) {
      const size_t start = static_cast<size_t>(m[0].data() - text.data());
      const std::string_view before = text.substr(pos, start - pos);
      out.text.append(before);
      quote = quoteAfter(quote, before);
      pastEquals = pastEquals || before.find('=') != std::string_view::npos;
      const std::string_view placeholder(m[0].data(), m[0].size());
      pos = start + placeholder.size();
      // "cfg.NAME" or "secret.KEY": the placeholder without "${" and "}".
      const std::string name(placeholder.substr(2, placeholder.size() - 3));
      auto value = valueOf(m.data());
      if (!value) {
        if (!missing_) missing_ = std::string(placeholder);
        out.text.append(placeholder);
        continue;
      }
      const bool inName = spot.wholeName || (spot.entry && !pastEquals);
      if (auto why = refusal(*value, spot, inName)) return fail(fmt::format("{}: {}", name, *why));
      std::string form = std::move(*value);
      if (spot.words) {
        auto quoted = shellQuoted(form, quote);
        if (!quoted) {
          return fail(fmt::format("{}: its placeholder follows a \"\\\" in a command written as one text — write the "
                                  "command as a list",
                                  name));
        }
        form = std::move(*quoted);
      }
      if (spot.interpolated) form = dollarsDoubled(form);
      bytes_ += form.size();
      if (bytes_ > kMaxBodyBytes + placeholder.size()) {
        return fail(fmt::format("rendered compose body larger than {} bytes", kMaxBodyBytes));
      }
      bytes_ -= placeholder.size();
      out.text += form;
      if (out.firstName.empty()) out.firstName = name;
    }
    out.text.append(text.substr(pos));
    return out;
  }

  size_t bytes_;  // of the body with the values placed so far
  const std::map<std::string, std::string>& config_;
  const std::map<std::string, std::string>& secrets_;
  const RE2 re_;
  std::vector<std::string> path_;  // keys from the top to the node walked; "[]" for a list's item
  std::optional<std::string> missing_;
};

}  // namespace

MaskedBody maskPlaceholders(std::string_view body, const std::map<std::string, std::string>& secrets) {
  MaskedBody masked;
  // Short, so the masked text is no longer than the body for all but
  // hundreds of placeholders.
  masked.mark = "tslph";
  while (body.find(masked.mark) != std::string_view::npos) masked.mark += 'q';
  const RE2 re("(" + placeholderPattern(secrets) + ")", bytewise());
  re2::StringPiece input(body.data(), body.size());
  re2::StringPiece placeholder;
  size_t pos = 0;
  while (RE2::FindAndConsume(&input, re, &placeholder)) {
    const size_t start = static_cast<size_t>(placeholder.data() - body.data());
    masked.text.append(body.substr(pos, start - pos));
    pos = start + placeholder.size();
    const std::string_view text(placeholder.data(), placeholder.size());
    auto known = std::ranges::find(masked.placeholders, text);
    const size_t index = static_cast<size_t>(known - masked.placeholders.begin());
    if (known == masked.placeholders.end()) masked.placeholders.emplace_back(text);
    masked.text += fmt::format("{}{}z", masked.mark, index);
  }
  masked.text.append(body.substr(pos));
  return masked;
}

namespace {

// text with each word of masked back as its placeholder.
std::string unmasked(std::string_view text, const MaskedBody& masked) {
  std::string out;
  size_t pos = 0;
  for (size_t at = text.find(masked.mark); at != std::string_view::npos; at = text.find(masked.mark, pos)) {
    size_t end = at + masked.mark.size();
    size_t index = 0;
    const size_t digits = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - digits < 9) {
      index = index * 10 + static_cast<size_t>(text[end++] - '0');
    }
    if (end == digits || end >= text.size() || text[end] != 'z' || index >= masked.placeholders.size()) {
      out.append(text.substr(pos, at + masked.mark.size() - pos));
      pos = at + masked.mark.size();
      continue;
    }
    out.append(text.substr(pos, at - pos));
    out += masked.placeholders[index];
    pos = end + 1;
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

Status placeValues(json& tree, size_t bodyBytes, const std::map<std::string, std::string>& config,
                   const std::map<std::string, std::string>& secrets) {
  Placer placer(bodyBytes, config, secrets);
  if (auto ok = placer.walk(tree); !ok) return ok;
  return placer.finish();
}

}  // namespace tessal::compose
