/*
 * Enforces the mount part of the compose body policy, returning the first refusal as a Status.
 * checkServiceVolumes sends each volume entry to longMount (the object form, checked key by key
 * through checkKeys and the KeyRule tables) or shortMount (the colon-separated text). Both yield
 * the entry's target, so two entries at one target can be refused. A named source must pass
 * isPlainVolumeName and be one the body declares. Each per-key check takes the PolicyBody, the
 * path used in messages and the value, the shape the KeyRule tables hold.
 */
#include "agent/internal/runtime/compose/mount_rules.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/internal/runtime/compose/place.h"
#include "agent/internal/runtime/compose/policy_values.h"

namespace tessal::compose {
namespace {

using nlohmann::json;

// Without "dev" and "suid" the engine keeps its own nodev and nosuid.
bool isTmpfsOption(std::string_view option) {
  // Matched on the part before "=", so "size=64m" and "mode=1777" pass; "dev" and "suid" are
  // absent, so the engine's defaults stay.
  static constexpr std::array<std::string_view, 10> kAllowed = {"size", "mode",   "uid",  "gid",    "ro",
                                                                "rw",   "noexec", "exec", "nosuid", "nodev"};
  // With no "=", find gives npos and the whole option is compared.
  return std::ranges::find(kAllowed, option.substr(0, option.find('='))) != kAllowed.end();
}

Status tmpfsMount(const std::string& path, const json& value) {
  if (!value.is_string()) return refuseComposeBody(fmt::format("{} must be a text", path));
  const std::string& text = value.get_ref<const std::string&>();
  const size_t colon = text.find(':');
  // A tmpfs text without ":" is a bare target with no options.
  if (colon == std::string::npos) return {};
  std::string_view options = std::string_view(text).substr(colon + 1);
  // The <= bound visits a final empty option after a trailing ",", and "/tmp:" yields one empty
  // option; both are refused, since "" is not in the list.
  for (size_t start = 0; start <= options.size();) {
    size_t end = std::min(options.find(',', start), options.size());
    std::string_view option = options.substr(start, end - start);
    if (!isTmpfsOption(option)) {
      return refuseComposeBody(fmt::format("{}: tmpfs option {} is not allowed (\"dev\" and \"suid\" would let the "
                                           "container make device or setuid files)",
                                           path, quote(option)));
    }
    start = end + 1;
  }
  return {};
}

Status mountType(const PolicyBody&, const std::string& path, const json& value) {
  // A json value equals a string only when it is that string, so a missing or numeric type is
  // refused too.
  if (value == "volume" || value == "tmpfs") return {};
  return refuseComposeBody(fmt::format("{} must be \"volume\" or \"tmpfs\" (the others reach the host)", path));
}

// Empty: an anonymous volume of the container's own.
Status volumeSource(const PolicyBody& body, const std::string& path, const json& value) {
  if (!value.is_string()) return refuseComposeBody(fmt::format("{} must be a text", path));
  const std::string& name = value.get_ref<const std::string&>();
  if (name.empty()) return {};
  if (!isPlainVolumeName(name)) return refuseVolumeName(path, name);
  if (!body.declares(name)) {
    return refuseComposeBody(fmt::format("{} references undeclared named volume {}", path, quote(name)));
  }
  return {};
}

constexpr KeyRule kVolumeOptionKeys[] = {{"nocopy", composeForm<composeBoolean>}};
// docker-compose 1.29 takes no "mode" here.
constexpr KeyRule kTmpfsOptionKeys[] = {{"size", composeForm<composeCount>}};

Status volumeOptions(const PolicyBody& body, const std::string& path, const json& value) {
  return checkKeys(kVolumeOptionKeys, body, path, value);
}
Status tmpfsOptions(const PolicyBody& body, const std::string& path, const json& value) {
  return checkKeys(kTmpfsOptionKeys, body, path, value);
}

// The long form of a service's volume entry.
constexpr KeyRule kMountKeys[] = {
    {"read_only", composeForm<composeBoolean>},
    {"source", volumeSource},
    {"target", composeForm<composeText>},
    {"tmpfs", tmpfsOptions},
    {"type", mountType},
    {"volume", volumeOptions},
};

constexpr KeyRefusal kMountRefusals[] = {
    {"bind", "options of a host bind mount"},
};

Status longMount(const PolicyBody& body, const std::string& path, const json& entry) {
  // The type first: the other keys mean what it says.
  if (auto ok = mountType(body, memberPlace(path, "type"), entry.value("type", json())); !ok) return ok;
  if (auto ok = checkKeys(kMountKeys, body, path, entry, false, kMountRefusals); !ok) return ok;
  // The type is "volume" or "tmpfs" by now; any source key with tmpfs, even an empty one, is
  // refused.
  if (entry["type"] == "tmpfs" && entry.contains("source")) {
    return refuseComposeBody(fmt::format("{}: a tmpfs mount takes no source", path));
  }
  return {};
}

// The modes of a short volume entry: none reaches the host.
bool isShortMountMode(std::string_view mode) { return mode == "ro" || mode == "rw" || mode == "nocopy"; }

// "NAME:/target[:mode]" naming a declared volume, or "" when the entry is
// refused. compose v2 takes a one-letter name before ":" for a Windows drive,
// and docker-compose 1.29 does so too when its settings say so: names are two
// characters or more.
Result<std::string> shortMount(const PolicyBody& body, const std::string& path, const std::string& text) {
  std::vector<std::string_view> parts;
  // Empty parts are kept ("v::/x" gives three, the middle one empty); with no further ":" the
  // length npos - start takes the rest of the text.
  for (size_t start = 0;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(std::string_view(text).substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const std::string name(parts[0]);
  // Checked before the part count, so "/host" or "./x" alone is refused as a bind mount rather
  // than as a malformed entry.
  if (!name.empty() && (name[0] == '/' || name[0] == '.' || name[0] == '~')) {
    return refuseComposeBody(fmt::format(
        "{} host bind mounts are forbidden — use a named volume declared under top-level volumes:", path));
  }
  // Compose fills a "$" in before choosing the source, so any "$" in the name is refused.
  if (name.find('$') != std::string::npos) {
    return refuseComposeBody(fmt::format("{} source {} is filled in by compose from its environment, a host path or "
                                         "another volume — use a named volume declared under top-level volumes:",
                                         path, quote(name)));
  }
  // "vol" alone gives one part, "a:/b:ro:x" four; both are refused.
  if (parts.size() < 2 || parts.size() > 3) {
    return refuseComposeBody(fmt::format("{} {} is not NAME:/target[:mode]", path, quote(text)));
  }
  // An empty name, as in ":/x", is refused here too.
  if (name.size() < 2) {
    return refuseComposeBody(fmt::format(
        "{} volume name {} is shorter than two characters (a drive letter to compose)", path, quote(name)));
  }
  if (!body.declares(name)) {
    return refuseComposeBody(fmt::format("{} references undeclared named volume {}", path, quote(name)));
  }
  // Example: "data:/srv:ro" splits into "data", "/srv" and "ro", and "/srv" is returned.
  if (!parts[1].starts_with('/')) {
    return refuseComposeBody(fmt::format("{} target {} is not an absolute path", path, quote(parts[1])));
  }
  if (parts.size() == 3 && !isShortMountMode(parts[2])) {
    return refuseComposeBody(fmt::format("{} mode {} is not allowed (only \"ro\", \"rw\" or \"nocopy\"; the others "
                                         "reach the host's mounts)",
                                         path, quote(parts[2])));
  }
  return std::string(parts[1]);
}

}  // namespace

bool isPlainVolumeName(const std::string& name) {
  // Static, so the pattern is compiled once; FullMatch anchors both ends, so "a/b" and ".." fail.
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9_.-]*");
  return RE2::FullMatch(name, re);
}

Status refuseVolumeName(const std::string& path, const std::string& name, std::string_view kind) {
  return refuseComposeBody(fmt::format("{} {} is not a {} name (a letter or digit, then letters, digits, \"_\", \".\" "
                                       "or \"-\")",
                                       path, quote(name), kind));
}

Status checkTmpfsMounts(const PolicyBody&, const std::string& path, const json& value) {
  // A single text is checked as one mount, with no repeat check.
  if (!value.is_array()) return tmpfsMount(path, value);
  for (size_t i = 0; i < value.size(); ++i) {
    if (auto ok = tmpfsMount(itemPlace(path, i), value[i]); !ok) return ok;
  }
  // Each item is checked before the list goes to the repeated-item check.
  return refuseRepeatedComposeItems(path, value);
}

// compose refuses two mounts at one place.
Status checkServiceVolumes(const PolicyBody& body, const std::string& path, const json& value) {
  if (!value.is_array()) return refuseComposeBody(fmt::format("{} must be an array", path));
  std::map<std::string, size_t> targets;
  for (size_t i = 0; i < value.size(); ++i) {
    const json& entry = value[i];
    std::string target;
    if (entry.is_object()) {
      if (auto ok = longMount(body, itemPlace(path, i), entry); !ok) return ok;
      // A long mount without a target gets "", which the repeat check below skips.
      target = entry.value("target", "");
    } else if (entry.is_string()) {
      auto ok = shortMount(body, itemPlace(path, i), entry.get<std::string>());
      // The refusal's message is carried on as a Status.
      if (!ok) return fail(ok.error());
      target = *ok;
    } else {
      return refuseComposeBody(fmt::format("{} must be a string or object", itemPlace(path, i)));
    }
    if (target.empty()) continue;
    // The map keeps the first index for each target, so the message names both entries, as in
    // "volumes[2] mounts at "/data", as volumes[0] does".
    if (auto [at, fresh] = targets.emplace(target, i); !fresh) {
      return refuseComposeBody(fmt::format("{} mounts at {}, as {} does", itemPlace(path, i), quote(target),
                                           itemPlace(path, at->second)));
    }
  }
  // Runs only after every entry has passed its own checks.
  return refuseRepeatedComposeItems(path, value);
}

}  // namespace tessal::compose
