#pragma once
// The reconciler converges the machine to the desired state in the store:
// each container instance to one container, each compose instance to one
// project, each system instance to its host service, and the proxy to the
// current domains and bindings. It records observed states in the store and
// calls the change hook so the cloud link pushes them.
//
// Run: a pass at once, then on every tick of the interval and on Trigger.
// Container and compose installs may take minutes (image pulls), so an
// asynchronous pass only queues them for one serial apply worker; stops,
// removals, host services and orphans are handled inside the pass. RunOnce
// applies synchronously instead (the entry's --once).
//
// Threads: Run owns the worker and the ingress loop and joins them before it
// returns; Trigger, TriggerIngress and ActiveWork may be called from any
// thread. The setters are called before Run or RunOnce starts. The work lock
// is never held while applying, reporting progress or calling the hook.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/internal/logging/logger.h"
#include "agent/internal/progress/progress.h"
#include "agent/internal/reconciler/compose_driver.h"
#include "agent/internal/reconciler/container_driver.h"
#include "agent/internal/reconciler/host_service_driver.h"
#include "agent/internal/reconciler/ingress_applier.h"
#include "agent/internal/reconciler/store_secret_provider.h"
#include "agent/internal/runtime/container/driver.h"
#include "agent/internal/runtime/system/download_hosts.h"
#include "agent/internal/store/store.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/trigger.h"

namespace tessal::reconciler {

inline constexpr std::chrono::seconds kDefaultInterval{30};

// Instance id to its managed container, as listed at the start of a pass.
using ObservedTable = std::map<std::string, container::ManagedContainer>;

// The instances the apply worker holds that are first installs.
struct ActiveWorkState {
  std::string active;                // the one being applied, or ""
  std::vector<std::string> queued;   // waiting, in queue order
};

class Reconciler {
 public:
  // Builds the host-service driver with the same logger. An interval of zero
  // or less means 30 s. `store`, `docker` and `clock` must outlive the
  // reconciler.
  static std::unique_ptr<Reconciler> New(store::Store& store, container::Driver& docker, logging::Logger log,
                                         std::chrono::nanoseconds interval, Clock& clock);

  // Every driver given (tests, and New).
  Reconciler(store::Store& store, ContainerDriver& docker, std::unique_ptr<HostServiceDriver> hostServices,
             logging::Logger log, std::chrono::nanoseconds interval, Clock& clock);
  ~Reconciler();

  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // Host path of the agent's socket, bound into every container; empty
  // injects nothing.
  void SetSocketPath(std::string path) { socketPath_ = std::move(path); }
  // Address of the host seen from containers; resolves ${host.gateway}.
  void SetHostGateway(std::string ip) { hostGatewayIP_ = std::move(ip); }
  // Null: compose instances are skipped with a warning. Must outlive Run.
  void SetCompose(ComposeDriver* compose) { compose_ = compose; }
  // Null: no ingress applies. Must outlive Run.
  void SetIngress(IngressApplier* ingress) { ingress_ = ingress; }
  // Called (from the pass or the worker) after something changed.
  void SetChangeNotifier(std::function<void()> notify) { notify_ = std::move(notify); }
  // Null means the no-op reporter. Must outlive the reconciler.
  void SetProgress(progress::Reporter* reporter) { prog_.store(&progress::OrNop(reporter)); }

  std::chrono::nanoseconds interval() const { return interval_; }

  // Passes until `stop` is requested; joins its worker threads before
  // returning.
  void Run(std::stop_token stop);
  // One pass with synchronous applies, the ingress applied before it
  // returns. Fails only when the instances or the containers cannot be
  // listed ("list desired: ...", "list observed: ...") or when `stop` ends
  // the pass early ("reconcile: stopped"; nothing more is changed).
  [[nodiscard]] Status RunOnce(std::stop_token stop) { return reconcile(stop, true); }

  // Request a pass / an ingress apply; never block; bursts collapse.
  void Trigger() { trigger_.fire(); }
  void TriggerIngress() { ingressTrigger_.fire(); }

  ActiveWorkState ActiveWork() const;

 private:
  struct ApplyJob {
    std::string instanceID;
    std::shared_ptr<const ObservedTable> observed;
    bool firstInstall = false;
  };
  struct ApplyOutcome {
    bool changed = false;
    // The instance is no longer to be installed: a pass must take it down
    // once the worker has let go of it.
    bool needsPass = false;
  };

  [[nodiscard]] Status reconcile(std::stop_token stop, bool synchronous);
  void runOnce(std::stop_token stop);

  // Work queue (work_queue.cpp).
  void enqueueApply(std::shared_ptr<const ObservedTable> observed, const store::Instance& instance);
  bool workerBusyWith(const std::string& instanceID) const;
  void runApplyWorker(std::stop_token stop);
  ApplyOutcome applyOne(std::stop_token stop, const ApplyJob& job);
  // applyContainer or applyCompose by the instance's runtime; an exception
  // from it becomes the instance's observed error.
  bool applyInstance(std::stop_token stop, const ObservedTable& observed, const store::Instance& instance);
  void runIngressLoop(std::stop_token stop);

  // Container and compose instances (apply_container.cpp, apply_compose.cpp).
  bool applyContainer(std::stop_token stop, const ObservedTable& observed, const store::Instance& instance);
  bool reconcileContainerDown(std::stop_token stop, const store::Instance& instance);
  bool applyCompose(std::stop_token stop, const store::Instance& instance);
  bool reconcileComposeDown(std::stop_token stop, const store::Instance& instance);
  void markInstalling(const store::Instance& instance);
  bool recordObservedError(const Error& err, const store::Instance& instance);
  void forgetRemovedInstance(const std::string& id);

  // System instances (system_instances.cpp).
  void reconcileSystem(std::stop_token stop, const store::Instance& instance);
  void writeSystemState(const std::string& instanceID, const std::string& state, const std::string& detail);

  // Orphans (orphans.cpp).
  bool removeOrphanContainers(std::stop_token stop, const ObservedTable& observed,
                              const std::set<std::string>& desired);
  bool removeOrphanProjects(std::stop_token stop, const std::set<std::string>& desired);

  void notifyChanged() const {
    if (notify_) notify_();
  }
  progress::Reporter& progress() const { return *prog_.load(); }

  store::Store& store_;
  ContainerDriver& docker_;
  std::unique_ptr<ContainerDriver> ownedDocker_;  // set by New, owns the adapter docker_ refers to
  std::unique_ptr<HostServiceDriver> hostServices_;
  ComposeDriver* compose_ = nullptr;
  IngressApplier* ingress_ = nullptr;
  std::chrono::nanoseconds interval_;
  logging::Logger log_;
  Clock& clock_;
  std::string socketPath_;
  std::string hostGatewayIP_;
  StoreSecretProvider secrets_;
  system::DownloadHosts downloadHosts_;
  tessal::Trigger trigger_;
  tessal::Trigger ingressTrigger_;
  std::function<void()> notify_;
  std::atomic<progress::Reporter*> prog_;

  mutable std::mutex workMu_;
  std::deque<ApplyJob> workQueue_;
  std::set<std::string> workPending_;
  std::string workActive_;
  bool workActiveFirst_ = false;
  tessal::Trigger workKick_;
};

}  // namespace tessal::reconciler
