#include "agent/internal/runtime/compose/render.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/internal/manifest/limits.h"
#include "agent/internal/manifest/tree.h"
#include "agent/internal/runtime/compose/policy.h"
#include "common/quote_meta.h"
#include "common/utf8.h"

namespace tessal::compose {
namespace {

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

// Calls `each` on every non-overlapping match, left to right, and joins the
// text between matches with what it returns. Nothing once the result would
// be longer than maxBytes.
template <class Each>
std::optional<std::string> replaceMatches(std::string_view text, const RE2& re, int groups, Each each,
                                          size_t maxBytes = std::string::npos) {
  std::string out;
  std::vector<re2::StringPiece> match(groups);
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, match.data(), groups)) {
    const size_t start = static_cast<size_t>(match[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += each(match);
    if (out.size() > maxBytes) return std::nullopt;
    pos = start + match[0].size();
    // No pattern here matches the empty text; guard anyway against a stall.
    if (match[0].empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  if (out.size() > maxBytes) return std::nullopt;
  return out;
}

// Configuration values and secrets named many times would otherwise multiply.
constexpr size_t kMaxBodyBytes = manifest::kMaxExpandedBytes;

std::unexpected<Error> tooLarge() {
  return fail(fmt::format("rendered compose body larger than {} bytes", kMaxBodyBytes));
}

// compose reads "$$" in a value as one "$" and fills in nothing else of it.
std::string dollarsDoubled(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '$') out += '$';
    out += c;
  }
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
      } else if (cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
        // Line breaks some reader ends a line at, and the byte order mark:
        // the YAML pre-pass refuses them as they are.
        out += fmt::format("\\u{:04x}", cp);
        i += n;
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

Result<std::string> substitutePlaceholders(std::string_view body, const std::map<std::string, std::string>& config,
                                           const std::map<std::string, std::string>& secrets, Pinning pinning) {
  const RE2 re(placeholderPattern(secrets), bytewise());
  std::optional<std::string> missing;
  auto out = replaceMatches(
      body, re, 3,
      [&](const std::vector<re2::StringPiece>& m) {
        if (m[1].data() != nullptr) {
          if (auto it = config.find(view(m[1])); it != config.end()) {
            return dollarsDoubled(pinning == Pinning::pinned ? yamlEscapeInner(it->second) : it->second);
          }
        } else if (auto it = secrets.find(view(m[2])); it != secrets.end()) {
          return dollarsDoubled(it->second);
        }
        if (!missing) missing = view(m[0]);
        return view(m[0]);
      },
      kMaxBodyBytes);
  if (!out) return tooLarge();
  if (missing) return fail("unsubstituted placeholder: " + *missing);
  return std::move(*out);
}

Status pinImages(nlohmann::json& tree, const std::map<std::string, std::string>& digests, bool allowUnpinned) {
  std::set<std::string> missing;
  auto services = tree.find("services");
  if (services != tree.end() && services->is_object()) {
    for (auto& [name, service] : services->items()) {
      auto it = service.is_object() ? service.find("image") : service.end();
      if (it == service.end() || !it->is_string()) continue;
      std::string& ref = it->get_ref<std::string&>();
      // A reference with a digest of its own stays as it is.
      if (ref.find('@') != std::string::npos) continue;
      if (auto digest = digests.find(ref); digest != digests.end()) {
        ref += "@" + digest->second;
      } else if (!allowUnpinned) {
        missing.insert(ref);
      }
    }
  }
  if (!missing.empty()) {
    return fail(fmt::format("missing image digest(s) in pinned map: {}", fmt::join(missing, ", ")));
  }
  return {};
}

std::vector<std::string> imageRefs(const nlohmann::json& tree) {
  std::vector<std::string> refs;
  if (const auto* services = manifest::mappingAt(tree, "services")) {
    for (const auto& [name, service] : services->items()) {
      const auto* image = manifest::member(service, "image");
      if (image == nullptr || !image->is_string() || image->get_ref<const std::string&>().empty()) continue;
      if (std::ranges::find(refs, image->get_ref<const std::string&>()) == refs.end()) {
        refs.push_back(image->get<std::string>());
      }
    }
  }
  return refs;
}

Result<nlohmann::json> renderBody(std::stop_token stop, const Spec& spec, std::string_view instanceId,
                                  container::SecretProvider* secrets, const EnvValues& variables) {
  std::map<std::string, std::string> secretValues;
  if (!spec.secretsSchema.empty()) {
    if (secrets == nullptr) return fail("secrets provider not wired");
    for (const auto& field : spec.secretsSchema) {
      auto value = secrets->EnsureTemplateSecret(stop, instanceId, field.key, field.charset, field.length);
      if (!value) return fail(wrap(fmt::format("secret {}", field.key), std::move(value.error())));
      secretValues[field.key] = std::move(*value);
    }
  }
  auto body = substitutePlaceholders(spec.composeBody, spec.config, secretValues,
                                     spec.allowUnpinnedImages ? Pinning::unpinnedAllowed : Pinning::pinned);
  if (!body) return fail(body.error());
  // From here on the body is the tree read from it: the digests go into it,
  // the policy checks it, digests included, and the driver writes it.
  auto tree = ReadComposeBody(*body);
  if (!tree) return tree;
  if (auto pinned = pinImages(*tree, spec.imageDigests, spec.allowUnpinnedImages); !pinned) {
    return fail(pinned.error());
  }
  if (spec.allowUnpinnedImages) {
    if (auto ok = CheckComposeTree(*tree, variables); !ok) return fail(ok.error());
  } else if (auto ok = CheckPinnedComposeTree(*tree, variables); !ok) {
    return fail(ok.error());
  }
  return tree;
}

}  // namespace tessal::compose
