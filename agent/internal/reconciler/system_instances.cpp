// System instances: host services applied or removed inside the pass, with
// the instance's exclusivity lock held by the reconciler.
#include <fmt/format.h>

#include "agent/internal/reconciler/reconciler.h"

namespace tessal::reconciler {

// For stopped or removed rows, host services are removed, then locks are released and the row is
// deleted or marked "stopped". For installed rows, the spec is parsed, the exclusivity group is
// locked, the services are applied and their ports recorded, then the row is marked "installed".
// Any other desired state is ignored.
void Reconciler::reconcileSystem(std::stop_token stop, const store::Instance& instance) {
  const std::string& id = instance.ID;
  if (instance.DesiredState == store::DesiredRemoved || instance.DesiredState == store::DesiredStopped) {
    system::Spec spec;
    // Parsing here is lenient: a config that fails to parse still gets a removal, with an empty
    // spec.
    if (auto parsed = system::ParseSpec(instance.ConfigJSON, downloadHosts_)) {
      spec = std::move(*parsed);
    } else {
      log_.warn("parse system spec on remove (continuing)", {{"instance", id}, {"err", parsed.error()}});
      // The driver tells a kiosk apart by its section alone.
      if (system::DetectFlavor(instance.ConfigJSON) == "kiosk") spec.kiosk.emplace();
    }
    // On failure the row and its locks are left as they were.
    if (auto st = hostServices_->Remove(stop, id, spec); !st) {
      log_.error("remove system instance", {{"instance", id}, {"err", st.error()}});
      return;
    }
    // Locks are released only after the host services are gone.
    if (auto st = store_.ReleaseLocksForInstance(id); !st) {
      log_.warn("release locks", {{"instance", id}, {"err", st.error()}});
    }
    if (instance.DesiredState == store::DesiredRemoved) {
      if (auto st = store_.DeleteInstance(id); !st) {
        log_.error("delete instance row", {{"instance", id}, {"err", st.error()}});
      }
    } else {
      (void)store_.SetObservedState(id, "stopped", "");
    }
    return;
  }
  if (instance.DesiredState != store::DesiredInstalled) return;

  auto spec = system::ParseSpec(instance.ConfigJSON, downloadHosts_);
  if (!spec) {
    // An empty spec only warns; no observed state is written, so the row keeps its current one.
    if (is(spec.error(), system::ErrEmptySpec)) {
      log_.warn("system instance has empty config_json, skipping", {{"instance", id}});
      return;
    }
    log_.error("parse system spec", {{"instance", id}, {"err", spec.error()}});
    writeSystemState(id, "error", spec.error().message());
    return;
  }
  if (const std::string& group = spec->exclusivityGroup; !group.empty()) {
    // A refusal is reported as the group being held; if reading the holder also fails, the message
    // names an empty holder.
    if (auto st = store_.TryAcquireLock(group, id); !st) {
      auto holder = store_.GetLockHolder(group);
      const std::string holderID = holder ? *holder : std::string();
      log_.error("exclusivity lock denied", {{"instance", id}, {"group", group}, {"holder", holderID}});
      writeSystemState(id, "error", fmt::format("resource {} already in use by {}", quote(group), holderID));
      return;
    }
  }
  if (auto st = hostServices_->Apply(stop, id, *spec); !st) {
    log_.error("apply system instance", {{"instance", id}, {"err", st.error()}});
    writeSystemState(id, "error", st.error().message());
    return;
  }
  for (const auto& svc : spec->services) {
    if (svc.name.empty() || svc.targetPort == 0) continue;
    store::InstanceService row{.InstanceID = id,
                               .ServiceName = svc.name,
                               .TargetType = svc.targetType.empty() ? "host_port" : svc.targetType,
                               .Target = fmt::format("127.0.0.1:{}", svc.targetPort),
                               .AppPath = svc.appPath};
    if (auto st = store_.UpsertService(row); !st) {
      log_.warn("upsert system service", {{"instance", id}, {"service", svc.name}, {"err", st.error()}});
    }
  }
  writeSystemState(id, "installed", "");
  log_.info("applied system", {{"instance", id}});
}

// Failures to write are logged, never returned, so callers simply return afterward.
void Reconciler::writeSystemState(const std::string& instanceID, const std::string& state, const std::string& detail) {
  if (auto st = store_.SetObservedState(instanceID, state, detail); !st) {
    log_.warn("set system observed state", {{"instance", instanceID}, {"err", st.error()}});
  }
}

}  // namespace tessal::reconciler
