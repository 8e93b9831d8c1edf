// The serial apply worker and its queue, and the ingress loop.
#include "agent/internal/reconciler/reconciler.h"

#include <exception>
#include <string>

namespace tessal::reconciler {
namespace {

// An instance that has never been installed: its apply reports "queued"
// while it waits behind another job.
constexpr std::string_view kUnknownException = "apply failed with an exception of unknown type";

bool isFirstInstallState(const std::string& observedState) {
  return observedState.empty() || observedState == "pending" || observedState == "installing";
}

}  // namespace

void Reconciler::enqueueApply(std::shared_ptr<const ObservedTable> observed, const store::Instance& instance) {
  bool first = false;
  bool behindAnother = false;
  {
    std::lock_guard lock(workMu_);
    if (workPending_.contains(instance.ID) || workActive_ == instance.ID) return;
    first = isFirstInstallState(instance.ObservedState);
    workPending_.insert(instance.ID);
    workQueue_.push_back({instance.ID, std::move(observed), first});
    behindAnother = !workActive_.empty();
  }
  if (behindAnother && first) progress().Report(instance.ID, "queued", -1);
  workKick_.fire();
}

bool Reconciler::workerBusyWith(const std::string& instanceID) const {
  std::lock_guard lock(workMu_);
  return workActive_ == instanceID || workPending_.contains(instanceID);
}

void Reconciler::runApplyWorker(std::stop_token stop) {
  while (workKick_.wait(stop)) {
    for (;;) {
      ApplyJob job;
      {
        std::lock_guard lock(workMu_);
        if (workQueue_.empty()) break;
        job = std::move(workQueue_.front());
        workQueue_.pop_front();
        workPending_.erase(job.instanceID);
        workActive_ = job.instanceID;
        workActiveFirst_ = job.firstInstall;
      }
      ApplyOutcome outcome;
      // The apply itself records what it throws (applyInstance); this is for
      // the store reads around it, so that nothing ends the worker.
      try {
        outcome = applyOne(stop, job);
      } catch (const std::exception& e) {
        log_.error("apply worker", {{"instance", job.instanceID}, {"err", e.what()}});
      } catch (...) {
        log_.error("apply worker", {{"instance", job.instanceID}, {"err", kUnknownException}});
      }
      {
        std::lock_guard lock(workMu_);
        workActive_.clear();
        workActiveFirst_ = false;
      }
      // Only now: a pass that still saw the job as active would skip it.
      if (outcome.needsPass) Trigger();
      if (outcome.changed) {
        ingressTrigger_.fire();
        notifyChanged();
      }
      if (stop.stop_requested()) return;
    }
  }
}

Reconciler::ApplyOutcome Reconciler::applyOne(std::stop_token stop, const ApplyJob& job) {
  auto inst = store_.GetInstance(job.instanceID);
  if (!inst) {
    if (!is(inst.error(), store::ErrNotFound)) {
      log_.warn("apply worker: read instance", {{"instance", job.instanceID}, {"err", inst.error()}});
    }
    return {};
  }
  if (inst->DesiredState != store::DesiredInstalled) return {.needsPass = true};
  ApplyOutcome outcome;
  if (inst->Runtime == store::RuntimeCompose || inst->Runtime == store::RuntimeContainer) {
    outcome.changed = applyInstance(stop, *job.observed, *inst);
  }
  // Stopped or removed while it was being applied: the pass takes it down.
  if (auto after = store_.GetInstance(job.instanceID); after && after->DesiredState != store::DesiredInstalled) {
    outcome.needsPass = true;
  }
  return outcome;
}

bool Reconciler::applyInstance(std::stop_token stop, const ObservedTable& observed, const store::Instance& instance) {
  // Whatever one instance's input makes a reader or an encoder throw fails
  // that instance alone and is kept as its error, like a refusal; the agent
  // and the other instances go on.
  std::string thrown;
  try {
    return instance.Runtime == store::RuntimeCompose ? applyCompose(stop, instance)
                                                      : applyContainer(stop, observed, instance);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = kUnknownException;
  }
  log_.error("apply instance threw", {{"instance", instance.ID}, {"err", thrown}});
  return recordObservedError(Error(thrown), instance);
}

void Reconciler::runIngressLoop(std::stop_token stop) {
  while (ingressTrigger_.wait(stop)) {
    if (auto st = ingress_->Apply(stop); !st) log_.error("ingress apply", {{"err", st.error()}});
  }
}

}  // namespace tessal::reconciler
