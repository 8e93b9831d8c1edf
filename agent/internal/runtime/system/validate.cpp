/*
 * Checks a system spec before it is acted on. Spec::Validate requires exactly one of host_service,
 * managed_service or kiosk, checks every named file path, then dispatches to the check for that
 * flavour. Both service flavours wrap their fields in a Program view and share validateProgram. It
 * tests the binary against a fixed allow-list, then the sha256 digest form, the archive kind, the
 * https download host, and the args and env. Each flavour then adds its own checks, and every
 * check returns the first failure found as a formatted error.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "agent/internal/runtime/system/spec.h"
#include "common/cleanpath.h"

namespace tessal::system {
namespace {

// The only programs each flavour may run. A binary must appear here and also match the name
// pattern in validateProgram.
constexpr std::array<std::string_view, 1> kHostPrograms{"ollama"};
constexpr std::array<std::string_view, 1> kManagedPrograms{"mediamtx"};
// Each prefix ends in '/', so "/etc/tessalx/a" does not pass as being under "/etc/tessal/".
constexpr std::array<std::string_view, 3> kFilePrefixes{"/etc/tessal/", "/var/lib/tessal/", "/opt/tessal/"};
constexpr std::string_view kKioskPrefix = "/etc/tessal/kiosk/";
// The supplementary groups a managed service may ask for, matched exactly.
constexpr std::array<std::string_view, 3> kHardwareGroups{"video", "render", "input"};
// Compared as exact texts: a manifest may ask for these entries, not for
// whatever device a glob would match.
constexpr std::array<std::string_view, 4> kHardwareDevices{"/dev/video*", "/dev/media*", "/dev/dri/*",
                                                           "/dev/dma_heap/*"};

bool contains(std::span<const std::string_view> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Only NUL, LF and CR count. The explicit length of 3 keeps the leading NUL in the set instead of
// ending the literal there. Tab and other control bytes pass.
bool hasControl(std::string_view text) {
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

// Go's %v of a list of texts: "[a b c]".
template <class List>
std::string bracketed(const List& list) {
  // For two hosts, fmt::join with a space gives "[a b]", the form used in the error texts.
  return fmt::format("[{}]", fmt::join(list, " "));
}

// Empty text passes, so callers check the length first. Upper-case A-F fails.
bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts both cases, because it only checks that percent escapes are well formed.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The authority of an absolute https URL, or nullopt when the text is not one.
// The authority is everything between "//" and the path, query or fragment,
// so a port or user information stays part of it and must match the allowed
// host exactly: credentials in a download URL are therefore refused.
std::optional<std::string_view> httpsAuthority(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '%' && (i + 2 >= url.size() || !isHexDigit(url[i + 1]) || !isHexDigit(url[i + 2]))) {
      return std::nullopt;
    }
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The program checks both flavours share; `who` is "host service" or
// "managed service".
struct Program {
  // The prefix of every error message.
  std::string_view who;
  std::span<const std::string_view> allowed;
  // These reference members of the spec being checked, so a Program must not outlive that spec.
  const std::string& binary;
  const std::string& binaryUrl;
  const std::string& binaryDigest;
  const std::string& archive;
  const std::vector<std::string>& args;
  const std::map<std::string, std::string>& env;
  bool reportsUppercaseDigest;  // the managed flavour names a non-lower-case digest apart
};

// The order of the checks fixes which error is reported when several fields are wrong.
Status validateProgram(const Program& p, const DownloadHosts& downloadHosts) {
  // 1 to 64 characters, starting with a lower-case letter or digit; the regex is built once.
  static const RE2 kProgramName("^[a-z0-9][a-z0-9._-]{0,63}$");
  if (!contains(p.allowed, p.binary) || !RE2::FullMatch(p.binary, kProgramName)) {
    return fail(fmt::format("{}: binary {} not allowed", p.who, quote(p.binary)));
  }
  if (p.binaryUrl.empty() || p.binaryDigest.empty()) {
    return fail(fmt::format("{}: binary_url and binary_digest are required", p.who));
  }
  constexpr std::string_view kDigestPrefix = "sha256:";
  // Exactly 71 characters: the 7-character prefix and 64 digits.
  const bool digestShaped =
      p.binaryDigest.size() == kDigestPrefix.size() + 64 && p.binaryDigest.starts_with(kDigestPrefix);
  if (!digestShaped || !isLowerHex(std::string_view(p.binaryDigest).substr(kDigestPrefix.size()))) {
    // A correctly shaped digest with upper-case hex gets the specific message only in the managed
    // flavour; host services always get the general one.
    if (digestShaped && p.reportsUppercaseDigest) {
      return fail(fmt::format("{}: binary_digest {} must be lowercase hex", p.who, quote(p.binaryDigest)));
    }
    return fail(fmt::format("{}: binary_digest {} must be sha256:<64 hex>", p.who, quote(p.binaryDigest)));
  }
  // An empty archive field is accepted; any other value must be "tgz".
  if (!p.archive.empty() && p.archive != "tgz") {
    return fail(fmt::format("{}: archive {} not supported (only \"tgz\")", p.who, quote(p.archive)));
  }
  const auto authority = httpsAuthority(p.binaryUrl);
  // The authority must equal a listed host exactly, so an added port, user information or
  // different letter case fails unless the list holds that exact text.
  if (!authority || std::find(downloadHosts.begin(), downloadHosts.end(), *authority) == downloadHosts.end()) {
    return fail(
        fmt::format("{}: binary_url {} must be https and in {}", p.who, quote(p.binaryUrl), bracketed(downloadHosts)));
  }
  for (const auto& arg : p.args) {
    if (hasControl(arg)) return fail(fmt::format("{}: arg {} contains control characters", p.who, quote(arg)));
  }
  for (const auto& [key, value] : p.env) {
    // Empty keys and keys containing '=' are refused too, under the same message about control
    // characters.
    if (key.empty() || hasControl(key) || key.find('=') != std::string::npos || hasControl(value)) {
      return fail(fmt::format("{}: env key/value for {} contains control characters", p.who, quote(key)));
    }
  }
  return {};
}

Status validateHostService(const HostServiceSpec& h, const DownloadHosts& downloadHosts) {
  const Program program{"host service", kHostPrograms, h.binary, h.binaryUrl, h.binaryDigest,
                        h.archive,      h.args,        h.env,    false};
  if (auto ok = validateProgram(program, downloadHosts); !ok) return ok;
  // data_dir is optional. When set, it must be absolute, unchanged by cleanPath, and free of NUL,
  // LF and CR.
  if (!h.dataDir.empty() &&
      (!h.dataDir.starts_with('/') || cleanPath(h.dataDir) != h.dataDir || hasControl(h.dataDir))) {
    return fail(fmt::format("host service: data_dir {} must be a clean absolute path", quote(h.dataDir)));
  }
  return {};
}

Status validateManagedService(const ManagedServiceSpec& m, const DownloadHosts& downloadHosts) {
  const Program program{"managed service", kManagedPrograms, m.binary, m.binaryUrl, m.binaryDigest,
                        m.archive,         m.args,           m.env,    true};
  if (auto ok = validateProgram(program, downloadHosts); !ok) return ok;
  // The hardware section is optional. Every group and device must appear word for word in the
  // fixed lists.
  if (m.hardware) {
    for (const auto& group : m.hardware->groups) {
      if (!contains(kHardwareGroups, group)) {
        return fail(fmt::format("managed service: hardware group {} not allowed", quote(group)));
      }
    }
    for (const auto& device : m.hardware->devices) {
      if (!contains(kHardwareDevices, device)) {
        return fail(fmt::format("managed service: hardware device {} not allowed", quote(device)));
      }
    }
  }
  // Accepts 1 through 65535 inclusive, so 0 is refused.
  for (const int64_t port : m.listenPorts) {
    if (port < 1 || port > 65535) return fail(fmt::format("managed service: listen port {} out of range", port));
  }
  return {};
}

}  // namespace

// Checks run in order: control characters, absoluteness, canonical form, then prefix. Example:
// "/etc/tessal/a.conf" passes, while "/etc/tessal" fails the prefix test because every prefix ends
// in '/'.
Status validateFilePath(std::string_view path) {
  if (hasControl(path)) return fail(fmt::format("system spec: file path {} contains control characters", quote(path)));
  if (!path.starts_with('/')) return fail(fmt::format("system spec: file path {} must be absolute", quote(path)));
  if (cleanPath(path) != path) {
    return fail(fmt::format("system spec: file path {} is not in canonical form", quote(path)));
  }
  if (std::none_of(kFilePrefixes.begin(), kFilePrefixes.end(),
                   [&](std::string_view prefix) { return path.starts_with(prefix); })) {
    return fail(fmt::format("system spec: file path {} is outside the allowed prefixes {}", quote(path),
                            bracketed(kFilePrefixes)));
  }
  return {};
}

Status Spec::Validate(const DownloadHosts& downloadHosts) const {
  // Either legacy field rejects the spec before any other check runs.
  if (!unitName.empty() || !unitTemplate.empty()) {
    return fail(
        "system spec: the free-form unit_name/unit_template flavor was withdrawn (spec v2.8) \u2014 use "
        "managed_service");
  }
  // Zero flavours fail here, and so do two or three.
  const int flavours = int(hostService.has_value()) + int(managedService.has_value()) + int(kiosk.has_value());
  if (flavours != 1) return fail("system spec: exactly one of host_service, managed_service or kiosk is required");
  for (const auto& file : files) {
    // Files with an empty path are skipped here and in the kiosk loop below.
    if (file.path.empty()) continue;
    if (auto ok = validateFilePath(file.path); !ok) return ok;
  }
  // When neither service is present, the count check means the spec is a kiosk. Its files must
  // also sit under the narrower kiosk prefix.
  if (hostService) return validateHostService(*hostService, downloadHosts);
  if (managedService) return validateManagedService(*managedService, downloadHosts);
  for (const auto& file : files) {
    // kKioskPrefix lies under "/etc/tessal/", so any path passing here has also passed
    // validateFilePath above.
    if (!file.path.empty() && !file.path.starts_with(kKioskPrefix)) {
      return fail(fmt::format("kiosk spec: file path {} must live under /etc/tessal/kiosk/", quote(file.path)));
    }
  }
  return {};
}

}  // namespace tessal::system
