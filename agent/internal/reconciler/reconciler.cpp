#include "agent/internal/reconciler/reconciler.h"

#include <thread>

#include "agent/internal/reconciler/docker_container_driver.h"
#include "agent/internal/reconciler/system_host_services.h"
#include "agent/internal/runtime/system/hostservice_driver.h"

namespace tessal::reconciler {

std::unique_ptr<Reconciler> Reconciler::New(store::Store& store, container::Driver& docker, logging::Logger log,
                                            std::chrono::nanoseconds interval, Clock& clock) {
  auto adapter = std::make_unique<DockerContainerDriver>(docker);
  auto hostServices = std::make_unique<SystemHostServices>(system::Driver::New(log));
  auto r = std::make_unique<Reconciler>(store, *adapter, std::move(hostServices), std::move(log), interval, clock);
  r->ownedDocker_ = std::move(adapter);
  return r;
}

Reconciler::Reconciler(store::Store& store, ContainerDriver& docker, std::unique_ptr<HostServiceDriver> hostServices,
                       logging::Logger log, std::chrono::nanoseconds interval, Clock& clock)
    : store_(store),
      docker_(docker),
      hostServices_(std::move(hostServices)),
      interval_(interval > std::chrono::nanoseconds::zero() ? interval : kDefaultInterval),
      log_(std::move(log)),
      clock_(clock),
      secrets_(store),
      downloadHosts_(system::downloadHostsFromEnvironment()),
      prog_(&progress::Nop()) {}

Reconciler::~Reconciler() = default;

void Reconciler::Run(std::stop_token stop) {
  // Both tasks watch Run's own stop token; the jthreads join when Run returns.
  std::jthread worker([this, stop] { runApplyWorker(stop); });
  std::jthread ingressLoop;
  if (ingress_ != nullptr) ingressLoop = std::jthread([this, stop] { runIngressLoop(stop); });

  // Ticks fall on start + k * interval like a ticker's; a tick that comes due
  // during a pass is kept (one at most), later missed ones are dropped, and a
  // trigger during a pass stays pending in its one slot.
  auto nextTick = clock_.steadyNow() + interval_;
  runOnce(stop);
  for (;;) {
    bool ticked = clock_.steadyNow() >= nextTick;
    if (!ticked && !trigger_.waitUntil(clock_, nextTick, stop)) {
      if (stop.stop_requested()) return;
      ticked = true;
    }
    if (ticked) {
      const auto now = clock_.steadyNow();
      if (nextTick <= now) nextTick += ((now - nextTick) / interval_ + 1) * interval_;
    }
    if (stop.stop_requested()) return;
    runOnce(stop);
  }
}

void Reconciler::runOnce(std::stop_token stop) {
  // A pass cut short by shutdown is no failure worth reporting.
  if (auto st = reconcile(stop, false); !st && !stop.stop_requested()) {
    log_.error("reconcile failed", {{"err", st.error()}});
  }
}

Status Reconciler::reconcile(std::stop_token stop, bool synchronous) {
  auto instances = store_.ListInstances();
  if (!instances) return fail(wrap("list desired", instances.error()));
  auto containers = docker_.List(stop);
  if (!containers) return fail(wrap("list observed", containers.error()));

  auto observed = std::make_shared<ObservedTable>();
  for (auto& c : *containers) {
    if (c.InstanceID.empty()) continue;
    (*observed)[c.InstanceID] = std::move(c);  // a later duplicate wins
  }

  std::set<std::string> desired;
  std::set<std::string> keepHostServices;
  bool changed = false;
  for (const auto& inst : *instances) {
    // Every step below would fail on the stopped token; the pass is abandoned
    // before orphans are judged on a partial picture.
    if (stop.stop_requested()) return fail("reconcile: stopped");
    desired.insert(inst.ID);
    const bool isContainer = inst.Runtime == store::RuntimeContainer;
    if (isContainer || inst.Runtime == store::RuntimeCompose) {
      if (inst.DesiredState == store::DesiredInstalled) {
        if (synchronous) {
          changed |= applyInstance(stop, *observed, inst);
        } else {
          enqueueApply(observed, inst);
        }
      } else if (synchronous || !workerBusyWith(inst.ID)) {
        // A queued or running install of this instance finishes first; the
        // worker then asks for the pass that takes it down.
        changed |= isContainer ? reconcileContainerDown(stop, inst) : reconcileComposeDown(stop, inst);
      }
    } else if (inst.Runtime == store::RuntimeSystem) {
      reconcileSystem(stop, inst);
      if (inst.DesiredState == store::DesiredInstalled) keepHostServices.insert(inst.ID);
    } else {
      log_.warn("unknown runtime, skipping", {{"instance", inst.ID}, {"runtime", inst.Runtime}});
    }
  }

  if (stop.stop_requested()) return fail("reconcile: stopped");
  hostServices_->GarbageCollect(stop, keepHostServices);
  changed |= removeOrphanContainers(stop, *observed, desired);
  changed |= removeOrphanProjects(stop, desired);

  if (synchronous) {
    if (ingress_ != nullptr) {
      if (auto st = ingress_->Apply(stop); !st) log_.error("ingress apply", {{"err", st.error()}});
    }
  } else {
    ingressTrigger_.fire();
  }
  if (changed) notifyChanged();
  return {};
}

ActiveWorkState Reconciler::ActiveWork() const {
  std::lock_guard lock(workMu_);
  ActiveWorkState state;
  for (const auto& job : workQueue_) {
    if (job.firstInstall) state.queued.push_back(job.instanceID);
  }
  if (workActiveFirst_) state.active = workActive_;
  return state;
}

}  // namespace tessal::reconciler
