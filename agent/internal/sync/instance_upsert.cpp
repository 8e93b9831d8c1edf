// The install path of a signed change: the template manifest must carry a
// signature of a trusted registry key; it is then materialised with the
// user's answers and stored for the reconciler.

#include <fmt/format.h>

#include "agent/internal/instanceid/instance_id.h"
#include "agent/internal/manifest/base64.h"
#include "agent/internal/manifest/materialize.h"
#include "agent/internal/manifest/probes.h"
#include "agent/internal/manifest/sentinels.h"
#include "agent/internal/manifest/verify.h"
#include "agent/internal/sync/power_mode.h"
#include "agent/internal/sync/syncer.h"
#include "common/json.h"

namespace tessal::sync {

namespace {

// One host service per template per device: another live system instance
// of the same template blocks the install.
Status checkHostServiceFree(store::Store& store, const MutationParams& p) {
  // Reads every row; a failed read blocks the install instead of letting a possible duplicate
  // through.
  auto all = store.ListInstances();
  if (!all) return fail(wrap("check existing host-services", all.error()));
  for (const store::Instance& other : *all) {
    // The instance's own row is skipped so re-sending the same instance passes, and rows already
    // marked for removal do not block.
    if (other.ID != p.instanceID && other.Runtime == store::RuntimeSystem && other.TemplateID == p.templateID &&
        other.DesiredState != store::DesiredRemoved) {
      return fail(fmt::format(
          "host-service {} is already installed on this device (instance {}); remove it before installing another",
          quote(p.templateID), other.ID));
    }
  }
  return {};
}

}  // namespace

Status Syncer::dispatchInstanceUpsert(const MutationParams& p) {
  // Cheap field checks come first; the signature is verified before anything else reads the
  // manifest text.
  if (p.instanceID.empty() || p.templateID.empty()) return fail("instance_id and template_id are required");
  if (auto valid = instanceid::Validate(p.instanceID); !valid) return valid;
  if (p.manifestB64.empty() || p.manifestSigB64.empty()) {
    return fail("signed manifest (manifest_b64 + manifest_sig_b64) is required");
  }
  auto manifestText = manifest::decodeBase64(p.manifestB64);
  if (!manifestText) return fail(wrap("manifest_b64 not valid base64", manifestText.error()));
  auto signature = manifest::decodeBase64(p.manifestSigB64);
  if (!signature) return fail(wrap("manifest_sig_b64 not valid base64", signature.error()));
  // Only after this check are the runtime, host-service and power-level fields of the manifest
  // acted on.
  if (auto trusted = manifest::verify(*manifestText, *signature, manifest::trustDir()); !trusted) {
    return fail(wrap("manifest signature rejected", trusted.error()));
  }

  if (manifest::runtimeType(*manifestText) == store::RuntimeSystem) {
    if (!manifest::hasHostService(*manifestText)) return fail("system-runtime templates are not supported on this device");
    // A change that removes a system instance skips the check, so removing one is never blocked by
    // another.
    if (p.desiredState != store::DesiredRemoved) {
      if (auto free = checkHostServiceFree(store_, p); !free) return free;
    }
  }

  if (manifest::extractMinSudoLevel(*manifestText) == "power") {
    // Settings that cannot be read count as Power Mode off.
    auto settings = store_.AllSystemSettings();
    // A failed settings read is treated the same as Power Mode being off, so the install is
    // refused.
    if (!settings || !powerModeOn(*settings)) {
      return fail("this template requires Power Mode — unlock it in the device settings first");
    }
  }

  std::string storedConfig;
  // Any failure of GetInstance, not found or otherwise, leaves storedConfig empty, as for a new
  // instance.
  if (auto existing = store_.GetInstance(p.instanceID)) storedConfig = existing->ConfigJSON;
  // The user's answers go through resolveSecretSentinels together with the row's current config.
  nlohmann::json userConfig = manifest::resolveSecretSentinels(nlohmann::json(p.userConfig), storedConfig);

  auto built = manifest::buildInstanceConfig(*manifestText, userConfig, p.instanceID, p.templateID, p.version);
  if (!built) return fail(built.error());
  auto spec = json::tryEncode(built->config);
  if (!spec) return fail(wrap("encode materialised config", spec.error()));

  store::Instance row;
  row.ID = p.instanceID;
  row.TemplateID = p.templateID;
  row.Runtime = built->runtime;
  row.Version = built->version;
  // An empty desired state defaults to installed.
  row.DesiredState = p.desiredState.empty() ? std::string(store::DesiredInstalled) : p.desiredState;
  row.ConfigJSON = std::move(*spec);
  if (auto stored = store_.UpsertInstance(row); !stored) return stored;
  // The reconciler is triggered only after the row is stored, so it sees the new config.
  rec_.Trigger();
  return {};
}

}  // namespace tessal::sync
