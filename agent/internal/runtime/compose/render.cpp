#include "agent/internal/runtime/compose/render.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/internal/runtime/compose/policy.h"
#include "common/utf8.h"

namespace tessal::compose {
namespace {

const RE2& cfgPlaceholderRe() {
  static const RE2 re(R"(\$\{cfg\.([A-Za-z_][A-Za-z0-9_]*)\})");
  return re;
}

const RE2& anyPlaceholderRe() {
  static const RE2 re(R"(\$\{(?:secret|cfg)\.[A-Za-z_][A-Za-z0-9_]*\})");
  return re;
}

// Groups: 1 prefix, 2 opening quote, 3 reference, 4 "@sha256:" digest,
// 5 closing quote. \s spans line breaks, so the prefix may take in blank lines
// before the image line and the tail blank lines after it.
const RE2& imageLineRe() {
  static const RE2 re(R"((?m)^(\s*image:\s*)(['"]?)([^'"\s@]+)(@sha256:[a-f0-9]+)?(['"]?)\s*$)");
  return re;
}

constexpr int kImageGroups = 6;

// Calls `each` on every non-overlapping match, left to right, and joins the
// text between matches with what it returns.
template <class Each>
std::string replaceMatches(std::string_view text, const RE2& re, int groups, Each each) {
  std::string out;
  std::vector<re2::StringPiece> match(groups);
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, match.data(), groups)) {
    const size_t start = static_cast<size_t>(match[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += each(match);
    pos = start + match[0].size();
    // No pattern here matches the empty text; guard anyway against a stall.
    if (match[0].empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string view(const re2::StringPiece& piece) { return std::string(piece.data(), piece.size()); }

}  // namespace

std::string yamlEscapeInner(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t n = utf8::validRuneLength(value, i, cp);
      if (n == 0) {
        out += "\uFFFD";
        ++i;
      } else {
        out.append(value.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string substituteCfg(std::string_view body, const std::map<std::string, std::string>& config, bool escape) {
  return replaceMatches(body, cfgPlaceholderRe(), 2, [&](const std::vector<re2::StringPiece>& m) {
    auto it = config.find(view(m[1]));
    if (it == config.end()) return view(m[0]);
    return escape ? yamlEscapeInner(it->second) : it->second;
  });
}

std::optional<std::string> findUnsubstituted(std::string_view body) {
  re2::StringPiece match;
  if (!anyPlaceholderRe().Match(re2::StringPiece(body.data(), body.size()), 0, body.size(), RE2::UNANCHORED, &match,
                                1)) {
    return std::nullopt;
  }
  return view(match);
}

Result<std::string> pinImages(std::string_view body, const std::map<std::string, std::string>& digests,
                              bool allowUnpinned) {
  std::set<std::string> missing;
  std::string out = replaceMatches(body, imageLineRe(), kImageGroups, [&](const std::vector<re2::StringPiece>& m) {
    if (!m[4].empty()) return view(m[0]);
    const std::string ref = view(m[3]);
    if (auto it = digests.find(ref); it != digests.end()) {
      return view(m[1]) + view(m[2]) + ref + "@" + it->second + view(m[5]);
    }
    if (!allowUnpinned) missing.insert(ref);
    return view(m[0]);
  });
  if (!missing.empty()) {
    return fail(fmt::format("missing image digest(s) in pinned map: {}", fmt::join(missing, ", ")));
  }
  return out;
}

std::vector<std::string> imageRefs(std::string_view body) {
  std::vector<std::string> refs;
  replaceMatches(body, imageLineRe(), kImageGroups, [&](const std::vector<re2::StringPiece>& m) {
    std::string ref = view(m[3]) + view(m[4]);
    if (!ref.empty() && std::ranges::find(refs, ref) == refs.end()) refs.push_back(std::move(ref));
    return std::string();
  });
  return refs;
}

Result<std::string> renderBody(std::stop_token stop, const Spec& spec, std::string_view instanceId,
                               container::SecretProvider* secrets) {
  std::string body = substituteCfg(spec.composeBody, spec.config, !spec.allowUnpinnedImages);
  if (!spec.secretsSchema.empty()) {
    if (secrets == nullptr) return fail("secrets provider not wired");
    for (const auto& field : spec.secretsSchema) {
      auto value = secrets->EnsureTemplateSecret(stop, instanceId, field.key, field.charset, field.length);
      if (!value) return fail(wrap(fmt::format("secret {}", field.key), std::move(value.error())));
      // Every occurrence, a secret placeholder that came in through a
      // configuration value included; the value goes in as it is.
      const std::string placeholder = "${secret." + field.key + "}";
      std::string replaced;
      size_t pos = 0;
      for (size_t at; (at = body.find(placeholder, pos)) != std::string::npos; pos = at + placeholder.size()) {
        replaced.append(body, pos, at - pos);
        replaced += *value;
      }
      replaced.append(body, pos);
      body = std::move(replaced);
    }
  }
  if (auto left = findUnsubstituted(body)) return fail("unsubstituted placeholder: " + *left);
  if (spec.allowUnpinnedImages) {
    if (auto ok = ValidateComposeBody(body); !ok) return fail(ok.error());
  }
  return pinImages(body, spec.imageDigests, spec.allowUnpinnedImages);
}

}  // namespace tessal::compose
