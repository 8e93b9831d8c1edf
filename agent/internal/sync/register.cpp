// "agent:register": who the device is and what it can do, sent on every
// connect and whenever its pinned keys or settings change.

#include <unistd.h>

#include <climits>

#include "agent/internal/enckey/enckey.h"
#include "agent/internal/enckey/store_meta.h"
#include "agent/internal/sync/syncer.h"
#include "common/json.h"

namespace tessal::sync {

namespace {

using Value = nlohmann::ordered_json;

// Capabilities that every registration lists; "signed-mutation" and "enc-key.v1" are appended only
// when their conditions hold.
constexpr std::string_view kBaseCapabilities[] = {
    "ingress.caddy", "runtime.container", "runtime.compose", "ipc.unix", "progress.v1", "ingress.basic-auth",
};

std::string hostName() {
  // The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
  // NUL-terminated even when it is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  // A failing call reports the hostname as "".
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

std::string Syncer::readSchemaVersion() {
  // A missing or unreadable schema_version reads as "".
  auto version = store_.GetMeta("schema_version");
  return version ? *version : "";
}

void Syncer::sendRegister() {
  auto verifier = getVerifier();
  // No verifier counts as zero pinned keys.
  const size_t keyCount = verifier ? verifier->KeyCount() : 0;

  enckey::StoreMeta meta(store_);
  std::optional<std::string> encPublicKey;
  // A key that cannot be ensured is logged, and the registration still goes out, but without
  // encPublicKey or "enc-key.v1".
  if (auto pub = enckey::EnsurePublicKey(meta)) {
    encPublicKey = std::move(*pub);
  } else {
    log_.warn("ensure enc key", {{"err", pub.error()}});
  }

  Value capabilities = Value::array();
  for (std::string_view c : kBaseCapabilities) capabilities.push_back(c);
  // Signed changes are advertised only when at least one user key is pinned.
  if (keyCount > 0) capabilities.push_back("signed-mutation");
  if (encPublicKey) capabilities.push_back("enc-key.v1");

  Value reg;
  reg["deviceId"] = deviceID_;
  reg["agentVersion"] = agentVersion_;
  reg["agentV2"] = true;
  reg["capabilities"] = std::move(capabilities);
  reg["specVersion"] = "v2.4";
  reg["os"] = "darwin";
  reg["arch"] = facts_.arch;
  reg["hostname"] = hostName();
  reg["compat"] = facts_.compat ? facts_.compat() : Value::object();
  reg["schemaVersion"] = readSchemaVersion();
  // Fingerprints are listed only when at least one key is pinned; otherwise the member is null.
  reg["userKeyFingerprints"] = keyCount > 0 ? Value(verifier->Fingerprints()) : Value(nullptr);
  reg["features"] = Value::array();
  reg["inventory"] = Value{{"cameras", nullptr}};
  if (encPublicKey) reg["encPublicKey"] = *encPublicKey;
  // A map on the wire; the compat record inside keeps its own order.
  if (auto sent = client_.Emit("agent:register", json::sortedMembers(std::move(reg))); !sent) {
    log_.warn("emit agent:register", {{"err", sent.error()}});
  }
}

}  // namespace tessal::sync
