#pragma once
// Syncer: the agent's side of the conversation with the cloud over the
// websocket link. It announces the device ("agent:register") on every connect
// and when its keys or settings change, reports observed state every 30 s and
// on request, sends telemetry every 30 s, turns install progress into
// "agent:install_progress", keeps the device token fresh (every 12 h, and
// when the link asks because a dial was refused for the token) and
// applies the signed changes the cloud relays (signed_changes.cpp); the older
// unsigned desired-state events are refused and audited (refused_events.cpp).
//
//   sync::Syncer syncer(link, store, rec, log.component("sync"), audit, deviceID, version, clock, peers);
//   syncer.SetSignedMutations(signedmut::NewVerifier(keys), &ingress);
//   syncer.RegisterHandlers(stop);  // before the link's first handshake
//   std::jthread task([&](std::stop_token stop) { syncer.Run(stop); });
//
// Threads: Run's own thread; the connect callback on the link's connect
// thread (overlapping Run's pushes); the signed-change and refused-event
// handlers on the link's reader thread; the token-refused callback on the
// link's loop thread (it only wakes Run, which refreshes); Report from the
// reconciler's worker and the drivers; PushNow from the reconciler;
// ReloadUserKeys and Reregister from local API requests. The setters are called before Run. While the link
// is down nothing is queued: the next connect sends everything afresh.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/audit/writer.h"
#include "agent/internal/logging/logger.h"
#include "agent/internal/progress/progress.h"
#include "agent/internal/runtime/system/service_info.h"
#include "agent/internal/signedmut/verifier.h"
#include "agent/internal/store/store.h"
#include "agent/internal/sync/link.h"
#include "agent/internal/sync/mutation_params.h"
#include "agent/internal/sync/peers.h"
#include "agent/internal/telemetry/collector.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/trigger.h"

namespace tessal::sync {

inline constexpr std::chrono::seconds kPushEvery{30};
inline constexpr std::chrono::seconds kTelemetryEvery{30};
inline constexpr std::chrono::hours kTokenRefreshEvery{12};
// Progress steps within one phase go out at most this often per instance.
inline constexpr std::chrono::seconds kProgressEvery{2};

// The six desired-state events the cloud may no longer send unsigned.
inline constexpr std::string_view kRefusedEvents[] = {
    "agent:upsert_instance", "agent:delete_instance", "agent:upsert_binding",
    "agent:delete_binding",  "agent:upsert_domain",   "agent:delete_domain",
};

// Components the syncer reads device facts from; any may be absent.
struct Facts {
  // Telemetry samples; without one no "telemetry" is sent.
  telemetry::Collector* telemetry = nullptr;
  // The compatibility record of "agent:register"; {} when unset.
  std::function<nlohmann::ordered_json()> compat;
  // The machine's architecture in the engine's names ("amd64", "arm64").
  std::string arch;
};

struct ReloadedKeys {
  int count = 0;
  std::vector<Error> problems;  // one per key file that was skipped
};

class Syncer final : public progress::Reporter {
 public:
  // Every reference must outlive the syncer; `audit` may be null.
  Syncer(Link& link, store::Store& store, Triggerable& rec, logging::Logger log, audit::Writer* audit,
         std::string deviceID, std::string agentVersion, Clock& clock, Facts facts = {});
  ~Syncer() override;
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Null: compose instances are reported without service status.
  void SetCompose(ComposeStatus* compose) { compose_ = compose; }
  // The host services reported as "systemd_services" (left out when unset).
  void SetHostServices(std::function<std::optional<std::vector<system::ServiceInfo>>()> list) {
    hostServices_ = std::move(list);
  }
  // Not empty: replaces the detected WireGuard address in telemetry.
  void SetWireguardIPOverride(std::string ip) { wgIPOverride_ = std::move(ip); }
  // The pinned keys that signed changes must carry, and the manager that
  // reloads the proxy after "domain.upsert" (may be null).
  void SetSignedMutations(signedmut::Verifier verifier, IngressManager* ingress);

  // Sets the link's connect and token-refused callbacks and registers the
  // signed-change and refused-event handlers, bound to `stop`. Run does it first; the entry
  // also calls it before the link starts, so the first handshake already
  // finds them. Registering again replaces them.
  void RegisterHandlers(std::stop_token stop);

  // RegisterHandlers, then refreshes the token, then pushes on its tickers
  // and on PushNow, and refreshes when the link asks, until stop is
  // requested.
  void Run(std::stop_token stop);

  // Requests an observed-state push; never blocks; requests made while one
  // is pending collapse into it.
  void PushNow() {
    pushWanted_ = true;
    wake_.fire();
  }

  // progress::Reporter: "agent:install_progress" while connected; steps
  // within one phase are thinned to one per kProgressEvery per instance.
  void Report(std::string_view instanceId, std::string_view phase, int percent) override;

  // Replaces the verifier with the keys of `dir` and, while connected,
  // registers again with them.
  ReloadedKeys ReloadUserKeys(const std::string& dir);
  // Registers again while connected (after a setting changed).
  void Reregister();

 private:
  // The verifier in use; null before SetSignedMutations.
  std::shared_ptr<const signedmut::Verifier> getVerifier() const;

  // Cloud pushes (syncer.cpp, observed_state.cpp, register.cpp).
  void sendRegister();
  void pushObserved(std::stop_token stop);
  void pushTelemetry(std::stop_token stop);
  void refreshDeviceToken(std::stop_token stop);
  std::string readSchemaVersion();

  // Signed changes (signed_changes.cpp, instance_upsert.cpp).
  void handleSignedMutation(std::stop_token stop, const std::vector<std::string>& args);
  [[nodiscard]] Status dispatchSignedMutation(std::stop_token stop, const signedmut::Mutation& m);
  [[nodiscard]] Status dispatchInstanceUpsert(const MutationParams& p);
  void auditSignedMutation(std::string_view outcome, std::string_view op, std::string_view keyLabel,
                           std::string_view errorText, const signedmut::Mutation* m);
  void emitSignedMutationResult(std::string_view nonce, std::string_view op, bool ok, std::string_view error);

  // Refused events (refused_events.cpp).
  void handleRefusedEvent(std::string_view event, const std::vector<std::string>& args);

  Link& client_;
  store::Store& store_;
  Triggerable& rec_;
  logging::Logger log_;
  audit::Writer* audit_;
  const std::string deviceID_;
  const std::string agentVersion_;
  Clock& clock_;
  Facts facts_;
  std::string wgIPOverride_;
  ComposeStatus* compose_ = nullptr;
  std::function<std::optional<std::vector<system::ServiceInfo>>()> hostServices_;

  mutable std::shared_mutex verifierMu_;
  std::shared_ptr<const signedmut::Verifier> verifier_;
  IngressManager* ingress_ = nullptr;

  // Wakes Run for a push (PushNow) or a refresh the link asked for; each
  // flag says which, and requests made while one is pending collapse.
  tessal::Trigger wake_;
  std::atomic<bool> pushWanted_{false};
  std::atomic<bool> refreshWanted_{false};

  struct Sent {
    std::string phase;
    Clock::SteadyTime at;
  };
  std::mutex progMu_;
  std::map<std::string, Sent, std::less<>> progSent_;
};

}  // namespace tessal::sync
