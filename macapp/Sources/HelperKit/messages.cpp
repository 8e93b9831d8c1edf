/*
 * Converts helper requests and replies to and from one-line JSON. The writers use ordered_json, so
 * keys keep the order they are set in, and an absent optional writes no key. The readers parse one
 * line and read it through RecordReader, which ignores unknown keys, treats null as absent and
 * keeps only the first failure. Nested records go through nested, whose reader's error replaces
 * the outer one.
 */
#include "macapp/Sources/HelperKit/messages.h"

#include <limits>

#include <fmt/format.h>

#include "common/json.h"

namespace tessal::helperkit {

using nlohmann::ordered_json;

// A system-status or tunnel reply is ok; a reply built from a string is a failure carrying that
// text.
RPCResponse::RPCResponse(std::string id, SystemStatus status)
    : id_(std::move(id)), ok_(true), status_(std::move(status)) {}
RPCResponse::RPCResponse(std::string id, TunnelStatus tunnel)
    : id_(std::move(id)), ok_(true), tunnel_(std::move(tunnel)) {}
RPCResponse::RPCResponse(std::string id, std::string error)
    : id_(std::move(id)), ok_(false), error_(std::move(error)) {}

// ---- Writing ---------------------------------------------------------------

namespace {

template <class T>
void putOptional(ordered_json& out, const char* key, const std::optional<T>& value) {
  // An empty optional writes no key rather than null.
  if (value) out[key] = *value;
}

ordered_json toJson(const TunnelConfig& c) {
  ordered_json out;
  out["privateKeyBase64"] = c.privateKeyBase64;
  out["address"] = c.address;
  out["peerPublicKeyBase64"] = c.peerPublicKeyBase64;
  out["endpointHost"] = c.endpointHost;
  out["endpointPort"] = c.endpointPort;
  out["allowedIPs"] = c.allowedIPs;
  out["gatewayIP"] = c.gatewayIP;
  out["wireguardGoPath"] = c.wireguardGoPath;
  out["tunsealPath"] = c.tunsealPath;
  return out;
}

ordered_json toJson(const TunnelStatus& s) {
  ordered_json out;
  out["up"] = s.up;
  putOptional(out, "interface", s.interface);
  putOptional(out, "lastHandshakeSec", s.lastHandshakeSec);
  putOptional(out, "rxBytes", s.rxBytes);
  putOptional(out, "txBytes", s.txBytes);
  return out;
}

}  // namespace

// Outside the anonymous namespace, so callers can emit SystemStatus on its own.
ordered_json toJson(const SystemStatus& s) {
  ordered_json out;
  out["protocolVersion"] = s.protocolVersion;
  out["helperVersion"] = s.helperVersion;
  out["runningAsRoot"] = s.runningAsRoot;
  out["pid"] = s.pid;
  out["uptimeSeconds"] = s.uptimeSeconds;
  out["agentRunning"] = s.agentRunning;
  out["tunnelUp"] = s.tunnelUp;
  out["vmRunning"] = s.vmRunning;
  out["containerCount"] = s.containerCount;
  return out;
}

// The writer escapes control characters, so a message is always one line.
std::string encode(const RPCRequest& request) {
  ordered_json out;
  out["id"] = request.id;
  out["method"] = request.method;
  if (request.tunnel) out["tunnel"] = toJson(*request.tunnel);
  return json::encode(out);
}

std::string encode(const RPCResponse& response) {
  ordered_json out;
  out["id"] = response.id();
  out["ok"] = response.ok();
  if (response.status()) out["status"] = toJson(*response.status());
  if (response.tunnel()) out["tunnel"] = toJson(*response.tunnel());
  // Written only when the reply carries an error text.
  putOptional(out, "error", response.error());
  return json::encode(out);
}

// ---- Reading ---------------------------------------------------------------

namespace {

// Reads the members of one object by exact key and keeps the first failure,
// so a record reads as a flat list of its members.
class RecordReader {
 public:
  // After a failure, find returns nullptr for every key, so later reads change nothing and only
  // the first message remains.
  RecordReader(const ordered_json& object, const char* typeName) : object_(object) {
    if (!object.is_object()) error_ = Error(fmt::format("{} is not an object", typeName));
  }

  // The member's value, or nullptr when it is missing or null. The parser
  // keeps only the last of members with exactly the same name.
  const ordered_json* find(const char* key) const {
    if (error_) return nullptr;
    auto it = object_.find(key);
    // A null member counts as missing: required then fails, and optional stays empty.
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // On a wrong type, the read has already recorded its error, so requireSet's later "missing
  // member" is dropped.
  void required(std::string& out, const char* key) { requireSet(readString(key, out), key); }
  void required(bool& out, const char* key) { requireSet(readBool(key, out), key); }
  void required(int64_t& out, const char* key, int64_t min = kMin, int64_t max = kMax) {
    requireSet(readInt(key, out, min, max), key);
  }
  // Only absence or null pass silently; a wrong type still records an error.
  void optional(std::optional<std::string>& out, const char* key) {
    std::string v;
    if (readString(key, v)) out = std::move(v);
  }
  void optional(std::optional<int64_t>& out, const char* key) {
    int64_t v = 0;
    if (readInt(key, v, kMin, kMax)) out = v;
  }
  void setError(Error err) {
    if (!error_) error_ = std::move(err);
  }

  [[nodiscard]] Status status() const {
    if (error_) return fail(*error_);
    return {};
  }

 private:
  static constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

  void requireSet(bool present, const char* key) {
    if (!present) setError(Error(fmt::format("missing member {}", key)));
  }
  bool wrongType(const char* key, const char* type) {
    setError(Error(fmt::format("member {} is not {}", key, type)));
    return false;
  }
  bool readString(const char* key, std::string& out) {
    const ordered_json* v = find(key);
    if (v == nullptr) return false;
    if (!v->is_string()) return wrongType(key, "a string");
    out = v->get<std::string>();
    return true;
  }
  bool readBool(const char* key, bool& out) {
    const ordered_json* v = find(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) return wrongType(key, "a boolean");
    out = v->get<bool>();
    return true;
  }
  // Only integers written without fraction or exponent, within the range.
  bool readInt(const char* key, int64_t& out, int64_t min, int64_t max) {
    const ordered_json* v = find(key);
    if (v == nullptr) return false;
    // The parser gives non-negative integers the unsigned form, which is checked against max only.
    // For example, 3000000000 for pid exceeds the int32 max and is refused.
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(max)) return wrongType(key, "an integer in range");
      out = static_cast<int64_t>(u);
      return true;
    }
    // Fractions and exponents make a float, so 1.0 fails here as "not an integer".
    if (!v->is_number_integer()) return wrongType(key, "an integer");
    out = v->get<int64_t>();
    if (out < min || out > max) return wrongType(key, "an integer in range");
    return true;
  }

  const ordered_json& object_;
  std::optional<Error> error_;
};

// Errors follow the order of these calls: with both address and endpointHost missing, the message
// is "missing member address".
[[nodiscard]] Result<TunnelConfig> readTunnelConfig(const ordered_json& o) {
  RecordReader r(o, "tunnel");
  TunnelConfig c;
  r.required(c.privateKeyBase64, "privateKeyBase64");
  r.required(c.address, "address");
  r.required(c.peerPublicKeyBase64, "peerPublicKeyBase64");
  r.required(c.endpointHost, "endpointHost");
  r.required(c.endpointPort, "endpointPort");
  r.required(c.allowedIPs, "allowedIPs");
  r.required(c.gatewayIP, "gatewayIP");
  r.required(c.wireguardGoPath, "wireguardGoPath");
  r.required(c.tunsealPath, "tunsealPath");
  if (auto ok = r.status(); !ok) return std::unexpected(std::move(ok.error()));
  return c;
}

[[nodiscard]] Result<TunnelStatus> readTunnelStatus(const ordered_json& o) {
  RecordReader r(o, "tunnel");
  TunnelStatus s;
  r.required(s.up, "up");
  r.optional(s.interface, "interface");
  r.optional(s.lastHandshakeSec, "lastHandshakeSec");
  r.optional(s.rxBytes, "rxBytes");
  r.optional(s.txBytes, "txBytes");
  if (auto ok = r.status(); !ok) return std::unexpected(std::move(ok.error()));
  return s;
}

[[nodiscard]] Result<SystemStatus> readSystemStatus(const ordered_json& o) {
  RecordReader r(o, "status");
  SystemStatus s;
  // pid is read as int64 within the int32 range and narrowed only after status succeeds, so the
  // cast cannot truncate.
  int64_t pid = 0;
  r.required(s.protocolVersion, "protocolVersion");
  r.required(s.helperVersion, "helperVersion");
  r.required(s.runningAsRoot, "runningAsRoot");
  r.required(pid, "pid", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  r.required(s.uptimeSeconds, "uptimeSeconds");
  r.required(s.agentRunning, "agentRunning");
  r.required(s.tunnelUp, "tunnelUp");
  r.required(s.vmRunning, "vmRunning");
  r.required(s.containerCount, "containerCount");
  if (auto ok = r.status(); !ok) return std::unexpected(std::move(ok.error()));
  s.pid = static_cast<int32_t>(pid);
  return s;
}

// Reads a nested record when its member is present and not null.
template <class T, class Read>
void nested(RecordReader& r, std::optional<T>& out, const char* key, Read read) {
  // A nested failure such as "missing member up" is kept as is, without naming the outer record.
  const ordered_json* v = r.find(key);
  if (v == nullptr) return;
  auto got = read(*v);
  if (!got) return r.setError(std::move(got.error()));
  out = std::move(*got);
}

[[nodiscard]] Result<ordered_json> parseLine(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::move(*doc);
}

}  // namespace

// The method string is not checked against the known methods here, and tunnel is optional whatever
// the method.
Result<RPCRequest> decodeRequest(std::string_view line) {
  auto doc = parseLine(line);
  if (!doc) return std::unexpected(std::move(doc.error()));
  RecordReader r(*doc, "request");
  RPCRequest request;
  r.required(request.id, "id");
  r.required(request.method, "method");
  nested(r, request.tunnel, "tunnel", readTunnelConfig);
  if (auto ok = r.status(); !ok) return std::unexpected(std::move(ok.error()));
  return request;
}

// ok is not checked against which payloads are present; every combination that reads cleanly is
// returned.
Result<RPCResponse> decodeResponse(std::string_view line) {
  auto doc = parseLine(line);
  if (!doc) return std::unexpected(std::move(doc.error()));
  RecordReader r(*doc, "reply");
  RPCResponse response;
  r.required(response.id_, "id");
  r.required(response.ok_, "ok");
  nested(r, response.status_, "status", readSystemStatus);
  nested(r, response.tunnel_, "tunnel", readTunnelStatus);
  r.optional(response.error_, "error");
  if (auto ok = r.status(); !ok) return std::unexpected(std::move(ok.error()));
  return response;
}

}  // namespace tessal::helperkit
