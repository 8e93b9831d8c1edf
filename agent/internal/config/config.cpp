/*
 * Reads the agent's YAML configuration into Config. parse first runs manifest::scanYAML over the
 * text, then loads it with yaml-cpp and walks it with a table of Decoders. Each top-level key maps
 * to a section decoder, and each section key to a decoder that writes straight into a field of the
 * Config being built. Decoders check the node's kind, and for numbers and booleans its spelling,
 * and report mismatches as "yaml: line N: cannot unmarshal ...". Load reads the given or default
 * path, treats a missing file as an empty configuration and fills defaults after parsing.
 */
#include "agent/internal/config/config.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "agent/internal/manifest/yaml_scan.h"
#include "common/read_file.h"
#include "common/strconv.h"

namespace tessal::config {

namespace {

// Values are typed the way Go's yaml.v3 types them when decoding into a
// struct: a quoted scalar is always text, a plain one is resolved (80 is an
// integer, true a boolean) but still decodes into a text field as written.

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Holds the finished message of the first decoding failure; decoding stops there.
struct DecodeError {
  std::string message;
};

// yaml-cpp marks count lines from 0, and messages count them from 1.
std::string where(const YAML::Node& node) { return fmt::format("line {}", node.Mark().line + 1); }

// A scalar tagged "!" or explicitly !!str is taken as quoted, so it never resolves to a number or
// boolean.
bool isQuoted(const YAML::Node& node) { return node.Tag() == "!" || node.Tag() == kStrTag; }

// The YAML type name of a scalar as the resolver sees it, for messages.
std::string resolvedTag(const YAML::Node& node) {
  if (isQuoted(node)) return "!!str";
  const std::string& v = node.Scalar();
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") return "!!bool";
  std::string digits;
  // Underscores are dropped before the integer test, so "1_000" is reported as !!int.
  for (char c : v) {
    if (c != '_') digits += c;
  }
  if (strconv::parseInt(digits).has_value()) return "!!int";
  return "!!str";
}

std::string nodeTag(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Scalar: return resolvedTag(node);
    default: return "!!null";
  }
}

DecodeError mismatch(const YAML::Node& node, std::string_view into) {
  std::string what = nodeTag(node);
  if (node.IsScalar()) what += " `" + node.Scalar() + "`";
  return {fmt::format("yaml: {}: cannot unmarshal {} into {}", where(node), what, into)};
}

using Decoder = std::function<std::optional<DecodeError>(const YAML::Node&)>;

Decoder text(std::string& field) {
  return [&field](const YAML::Node& node) -> std::optional<DecodeError> {
    if (node.IsNull()) return std::nullopt;  // null leaves the field as it was
    // Maps and sequences are refused; any scalar, including a plain 80 or true, is kept as
    // written.
    if (!node.IsScalar()) return mismatch(node, "string");
    field = node.Scalar();
    return std::nullopt;
  };
}

// A text that must read as an IPv4 or IPv6 address (an empty one too is
// left empty): the engine would otherwise refuse it only when the proxy is made.
Decoder ipAddress(std::string& field) {
  return [&field](const YAML::Node& node) -> std::optional<DecodeError> {
    if (node.IsNull()) return std::nullopt;
    if (!node.IsScalar()) return mismatch(node, "IP address");
    const std::string& v = node.Scalar();
    // The buffer is sized for an IPv6 address, which also fits an IPv4 one; only inet_pton's
    // return value is used.
    unsigned char raw[sizeof(in6_addr)];
    // IPv4 is tried first, then IPv6; an empty text passes untouched.
    if (!v.empty() && ::inet_pton(AF_INET, v.c_str(), raw) != 1 && ::inet_pton(AF_INET6, v.c_str(), raw) != 1) {
      return mismatch(node, "IP address");
    }
    field = v;
    return std::nullopt;
  };
}

Decoder number(int& field) {
  return [&field](const YAML::Node& node) -> std::optional<DecodeError> {
    if (node.IsNull()) return std::nullopt;
    // A quoted number such as "80" is refused, like any other text.
    if (!node.IsScalar() || isQuoted(node)) return mismatch(node, "int");
    std::string digits;
    // Underscores act as digit separators: 8_443 gives 8443.
    for (char c : node.Scalar()) {
      if (c != '_') digits += c;
    }
    auto n = strconv::parseInt(digits);
    // Values outside int's range are refused rather than truncated.
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
      return mismatch(node, "int");
    }
    field = static_cast<int>(*n);
    return std::nullopt;
  };
}

Decoder boolean(bool& field) {
  return [&field](const YAML::Node& node) -> std::optional<DecodeError> {
    if (node.IsNull()) return std::nullopt;
    if (!node.IsScalar()) return mismatch(node, "bool");
    const std::string& v = node.Scalar();
    // Only plain true and false spellings take this path. A quoted "true" falls through to the
    // sets below and, not being in them, is refused, while a quoted "yes" is accepted.
    if (!isQuoted(node)) {
      if (v == "true" || v == "True" || v == "TRUE") {
        field = true;
        return std::nullopt;
      }
      if (v == "false" || v == "False" || v == "FALSE") {
        field = false;
        return std::nullopt;
      }
    }
    // YAML 1.1 spellings, accepted (plain or quoted) only for boolean fields.
    static const std::set<std::string, std::less<>> yes{"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static const std::set<std::string, std::less<>> no{"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    if (yes.contains(v)) {
      field = true;
      return std::nullopt;
    }
    if (no.contains(v)) {
      field = false;
      return std::nullopt;
    }
    return mismatch(node, "bool");
  };
}

using Fields = std::vector<std::pair<std::string_view, Decoder>>;

// Decodes a mapping by exact key; unknown keys are skipped, a key given
// twice is an error as in Go's decoder.
std::optional<DecodeError> decodeMapping(const YAML::Node& node, std::string_view into, const Fields& fields) {
  if (node.IsNull()) return std::nullopt;
  if (!node.IsMap()) return mismatch(node, into);
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : node) {
    // Keys that are not scalars are ignored entirely.
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    // Every scalar key is recorded before matching, so repeating even an unknown key is an error.
    if (!seen.insert(key).second) {
      return DecodeError{fmt::format("yaml: {}: mapping key {} already defined", where(entry.first), quote(key))};
    }
    // An unknown key matches no entry and is skipped; a known key returns its decoder's first
    // error.
    for (const auto& [name, decode] : fields) {
      if (name != key) continue;
      if (auto err = decode(entry.second)) return err;
    }
  }
  return std::nullopt;
}

Decoder section(std::string_view name, Fields fields) {
  // The fields table is moved into the closure; name stays a view of the text it was given.
  return [name, fields = std::move(fields)](const YAML::Node& node) {
    return decodeMapping(node, fmt::format("{} section", name), fields);
  };
}

}  // namespace

Result<Config> parse(std::string_view yaml) {
  Config cfg;
  ServerConfig& s = cfg.server;
  PathsConfig& p = cfg.paths;
  IngressConfig& i = cfg.ingress;
  DockerConfig& d = cfg.docker;
  // Each decoder holds a reference to a field of cfg, so decoding fills cfg directly; cfg is
  // returned only after the table is no longer used.
  const Fields top{
      {"server", section("server", {{"url", text(s.URL)}, {"deviceId", text(s.DeviceID)},
                                    {"authToken", text(s.AuthToken)}})},
      {"registry", section("registry", {{"url", text(cfg.registry.URL)}})},
      {"paths", section("paths", {{"stateDb", text(p.StateDB)},
                                  {"socket", text(p.Socket)},
                                  {"caddyData", text(p.CaddyData)},
                                  {"caddyConfig", text(p.CaddyConfig)},
                                  {"auditLog", text(p.AuditLog)},
                                  {"composeRoot", text(p.ComposeRoot)},
                                  {"userKeysDir", text(p.UserKeysDir)}})},
      {"ingress", section("ingress", {{"disabled", boolean(i.Disabled)},
                                      {"image", text(i.Image)},
                                      {"network", text(i.Network)},
                                      {"httpPort", number(i.HTTPPort)},
                                      {"httpsPort", number(i.HTTPSPort)},
                                      {"containerized", boolean(i.Containerized)},
                                      {"publishAddress", ipAddress(i.PublishAddress)}})},
      {"telemetry", section("telemetry", {{"wireguardIp", text(cfg.telemetry.WireguardIP)}})},
      {"docker", section("docker", {{"bin", text(d.Bin)}, {"host", text(d.Host)}, {"configDir", text(d.ConfigDir)}})},
  };
  // A scan failure is returned unchanged before yaml-cpp sees the text.
  if (auto scanned = manifest::scanYAML(yaml); !scanned) return fail(scanned.error());
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    // An empty document loads as a null node, which decodeMapping accepts, leaving every field
    // empty.
    if (auto err = decodeMapping(root, "configuration", top)) return fail(err->message);
  } catch (const YAML::Exception& e) {
    // A syntax error from yaml-cpp becomes a failed result carrying its message.
    return fail(std::string(e.what()));
  }
  return cfg;
}

void Config::applyDefaults() {
  // Only empty texts are replaced; any value given in the file is kept.
  auto orDefault = [](std::string& field, const std::string& value) {
    if (field.empty()) field = value;
  };
  orDefault(paths.StateDB, DefaultStateDB());
  orDefault(paths.Socket, DefaultSocket());
  orDefault(paths.CaddyData, "/var/lib/tessal/caddy/data");
  orDefault(paths.CaddyConfig, "/var/lib/tessal/caddy/config");
  orDefault(paths.AuditLog, DefaultAuditLog());
  orDefault(paths.ComposeRoot, DefaultComposeRoot());
  orDefault(paths.UserKeysDir, DefaultUserKeysDir());
  orDefault(ingress.Image, std::string(kDefaultProxyImage));
  orDefault(ingress.Network, "tessal-edge");
  // Zero counts as unset, so "httpPort: 0" in the file also ends up as 80.
  if (ingress.HTTPPort == 0) ingress.HTTPPort = 80;
  if (ingress.HTTPSPort == 0) ingress.HTTPSPort = 443;
}

Result<Config> Load(std::string path) {
  // An empty path means the default location.
  if (path.empty()) path = DefaultPath();
  auto bytes = readFile(path);
  if (!bytes) {
    struct stat st;
    // Only a path that does not exist gives the default configuration. A read failure where stat
    // finds the path, or stat fails for another reason, is reported with the path.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      Config cfg;
      cfg.applyDefaults();
      return cfg;
    }
    return fail(wrap(fmt::format("read {}", path), bytes.error()));
  }
  auto cfg = parse(*bytes);
  // Parse failures are wrapped with the path; defaults are applied only to a configuration that
  // parsed.
  if (!cfg) return fail(wrap(fmt::format("parse {}", path), cfg.error()));
  cfg->applyDefaults();
  return cfg;
}

}  // namespace tessal::config
