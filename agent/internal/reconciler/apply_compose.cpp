// Compose instances: apply, stop and removal through the compose driver.
#include <fmt/format.h>

#include "agent/internal/reconciler/reconciler.h"
#include "agent/internal/reconciler/transient.h"

namespace tessal::reconciler {
namespace {

constexpr std::string_view kNoComposeDriver = "compose-runtime instance but no compose driver wired";

}  // namespace

bool Reconciler::applyCompose(std::stop_token stop, const store::Instance& instance) {
  const std::string& id = instance.ID;
  if (compose_ == nullptr) {
    log_.warn(kNoComposeDriver, {{"instance", id}});
    return false;
  }
  auto spec = compose_->ParseSpec(instance.ConfigJSON);
  if (!spec) {
    log_.error("parse compose spec", {{"instance", id}, {"err", spec.error()}});
    return recordObservedError(spec.error(), instance);
  }
  if (*spec == nullptr) {
    log_.warn("compose instance has empty config_json, skipping", {{"instance", id}});
    return false;
  }
  markInstalling(instance);

  auto applied = compose_->Apply(stop, id, instance.TemplateID, **spec);
  if (!applied) {
    // An apply cut short by our own shutdown says nothing about the instance.
    if (stop.stop_requested()) return false;
    log_.error("apply compose instance", {{"instance", id}, {"err", applied.error()}});
    if (isTransient(applied.error())) return false;
    return recordObservedError(applied.error(), instance);
  }
  if (*applied) log_.info("compose applied", {{"instance", id}, {"template", instance.TemplateID}});

  for (const auto& svc : (*spec)->services()) {
    if (svc.name.empty() || svc.targetPort == 0 || svc.targetService.empty()) continue;
    // The first container of that compose service on the project's network.
    store::InstanceService row{.InstanceID = id,
                               .ServiceName = svc.name,
                               .TargetType = "docker_dns",
                               .Target = fmt::format("tessal-{}-{}-1:{}", id, svc.targetService, svc.targetPort),
                               .AppPath = svc.appPath};
    if (auto st = store_.UpsertService(row); !st) {
      log_.warn("upsert compose service", {{"instance", id}, {"service", svc.name}, {"err", st.error()}});
    }
  }
  if (auto st = store_.SetObservedState(id, "installed", ""); !st) {
    log_.warn("record observed state", {{"instance", id}, {"err", st.error()}});
  }
  return *applied || instance.ObservedState != "installed";
}

bool Reconciler::reconcileComposeDown(std::stop_token stop, const store::Instance& instance) {
  const std::string& id = instance.ID;
  if (compose_ == nullptr) {
    log_.warn(kNoComposeDriver, {{"instance", id}});
    return false;
  }
  if (instance.DesiredState == store::DesiredRemoved) {
    // Remove also drops the instance's template secrets.
    auto removed = compose_->Remove(stop, id);
    if (!removed) {
      log_.error("remove compose instance", {{"instance", id}, {"err", removed.error()}});
      return false;
    }
    forgetRemovedInstance(id);
    return true;
  }
  if (instance.DesiredState == store::DesiredStopped) {
    // Repeated on every pass while stopped; a project that is already down
    // reports no change, so it does not push state on every pass.
    auto stopped = compose_->Stop(stop, id);
    if (!stopped) {
      log_.error("stop compose instance", {{"instance", id}, {"err", stopped.error()}});
      return false;
    }
    return *stopped;
  }
  return false;
}

}  // namespace tessal::reconciler
