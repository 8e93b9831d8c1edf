// Container instances: apply, stop and removal, and the observed-state
// bookkeeping shared with compose instances.
#include <fmt/format.h>

#include "agent/internal/reconciler/inject_ipc.h"
#include "agent/internal/reconciler/reconciler.h"
#include "agent/internal/reconciler/transient.h"
#include "agent/internal/runtime/container/expand.h"

namespace tessal::reconciler {

// Returns true when the pass moved something: Docker's apply reported a change, or the recorded
// observed state differs from the one read; false on failures that are only logged.
bool Reconciler::applyContainer(std::stop_token stop, const ObservedTable& observed, const store::Instance& instance) {
  const std::string& id = instance.ID;
  auto spec = container::ParseSpec(instance.ConfigJSON);
  if (!spec) {
    // Neither an empty spec nor another parse error is written as an observed error, so the
    // instance keeps the state it had.
    if (is(spec.error(), container::ErrEmptySpec)) {
      log_.warn("instance has empty config_json, skipping", {{"instance", id}});
    } else {
      log_.error("parse spec", {{"instance", id}, {"err", spec.error()}});
    }
    return false;
  }
  if (auto st = injectIPC(*spec, socketPath_, [&] { return store_.EnsureInstanceSecret(id); }); !st) {
    log_.error("inject ipc", {{"instance", id}, {"err", st.error()}});
    return false;
  }
  // Unlike a failed IPC injection, a failed secret expansion is stored as the instance's observed
  // error.
  if (auto st = container::ExpandSecrets(*spec, stop, id, &secrets_); !st) {
    log_.error("expand secrets", {{"instance", id}, {"err", st.error()}});
    return recordObservedError(st.error(), instance);
  }
  container::ExpandHostVars(*spec, hostGatewayIP_);
  // Reached only once the spec is fully expanded, so this pass never moves an instance that failed
  // earlier into installing.
  markInstalling(instance);

  auto applied = docker_.Apply(stop, id, instance.TemplateID, *spec);
  if (!applied) {
    // An apply cut short by our own shutdown says nothing about the instance.
    if (stop.stop_requested()) return false;
    log_.error("apply instance", {{"instance", id}, {"err", applied.error()}});
    // A transient error leaves the observed state untouched, so a later pass retries.
    if (isTransient(applied.error())) return false;
    return recordObservedError(applied.error(), instance);
  }
  if (*applied) log_.info("applied", {{"instance", id}, {"template", instance.TemplateID}});

  for (const auto& svc : spec->services) {
    if (svc.name.empty() || svc.targetPort == 0) continue;
    // Target is the container's Docker DNS name plus port; instance abc with port 8080 gives
    // tessal-abc:8080. A failed upsert only warns.
    store::InstanceService row{.InstanceID = id,
                               .ServiceName = svc.name,
                               .TargetType = "docker_dns",
                               .Target = fmt::format("tessal-{}:{}", id, svc.targetPort),
                               .AppPath = svc.appPath};
    if (auto st = store_.UpsertService(row); !st) {
      log_.warn("upsert service", {{"instance", id}, {"service", svc.name}, {"err", st.error()}});
    }
  }

  // The container as listed at the start of the pass: a non-running state
  // there is what Docker last showed, so it is reported as it stands.
  std::string state = "installed";
  // A listed state of exited is recorded as exited, while running, an empty state or no listing
  // records installed.
  if (auto it = observed.find(id); it != observed.end() && !it->second.State.empty() && it->second.State != "running") {
    state = it->second.State;
  }
  if (auto st = store_.SetObservedState(id, state, ""); !st) {
    log_.warn("record observed state", {{"instance", id}, {"err", st.error()}});
  }
  // Nothing applied and a prior installing now installed returns true; an unchanged installed
  // instance returns false.
  return *applied || state != instance.ObservedState;
}

// The last steps of a removal once the runtime is gone: the instance's locks
// and its row (the row's cascade takes services, bindings and its secret).
void Reconciler::forgetRemovedInstance(const std::string& id) {
  // A failed lock release only warns; the row is deleted regardless.
  if (auto st = store_.ReleaseLocksForInstance(id); !st) {
    log_.warn("release locks", {{"instance", id}, {"err", st.error()}});
  }
  if (auto st = store_.DeleteInstance(id); !st) {
    log_.error("delete instance row", {{"instance", id}, {"err", st.error()}});
  }
}

bool Reconciler::reconcileContainerDown(std::stop_token stop, const store::Instance& instance) {
  const std::string& id = instance.ID;
  if (instance.DesiredState == store::DesiredRemoved) {
    auto removed = docker_.Remove(stop, id);
    if (!removed) {
      log_.error("remove instance", {{"instance", id}, {"err", removed.error()}});
      return false;
    }
    // Compose's Remove drops the template secrets itself; here they are dropped separately, and a
    // failure only warns.
    if (auto st = store_.DropTemplateSecrets(id); !st) {
      log_.warn("drop template secrets", {{"instance", id}, {"err", st.error()}});
    }
    forgetRemovedInstance(id);
    return true;
  }
  // Stopping removes the container too; the result says whether one existed, so a repeated stop
  // returns false.
  if (instance.DesiredState == store::DesiredStopped) {
    auto removed = docker_.Remove(stop, id);
    if (!removed) {
      log_.error("stop (remove) instance", {{"instance", id}, {"err", removed.error()}});
      return false;
    }
    return *removed;
  }
  return false;
}

void Reconciler::markInstalling(const store::Instance& instance) {
  // Only an empty or pending state advances; installing, installed and error stay as they are.
  if (!instance.ObservedState.empty() && instance.ObservedState != "pending") return;
  if (auto st = store_.SetObservedState(instance.ID, "installing", ""); !st) {
    log_.warn("record installing state", {{"instance", instance.ID}, {"err", st.error()}});
    return;
  }
  notifyChanged();
}

bool Reconciler::recordObservedError(const Error& err, const store::Instance& instance) {
  if (auto st = store_.SetObservedState(instance.ID, "error", err.message()); !st) {
    log_.warn("record observed error", {{"instance", instance.ID}, {"err", st.error()}});
    return false;
  }
  // True only when the state moves into error; a repeated error returns false, though its new
  // message is still written.
  return instance.ObservedState != "error";
}

}  // namespace tessal::reconciler
