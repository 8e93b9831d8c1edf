/*
 * Runs the syncer's main loop and its link callbacks, thins install-progress reports, swaps the
 * signing verifier and sends telemetry. RegisterHandlers wires the link's callbacks to this
 * object, and Run calls it first. Run refreshes the token once, then waits on wake_ until the
 * earliest of three ticker deadlines. A wake runs only the work its flag asks for, and a timeout
 * runs whichever tickers are due. pushWanted_ and refreshWanted_ carry requests from other threads
 * to Run's thread.
 */
#include "agent/internal/sync/syncer.h"

#include <algorithm>

#include "agent/internal/signedmut/user_keys_dir.h"

namespace tessal::sync {

namespace {

// Progress records are pruned once more instances than this were reported.
constexpr size_t kProgressRecordsKept = 64;
// Once the map holds more than 64 records, only those older than this are erased, so a busy map
// can stay above 64.
constexpr auto kProgressRecordTTL = std::chrono::minutes(10);

// The first tick after `now` of a ticker that last ticked at `due`; ticks
// missed while the loop was busy are dropped, as a ticker drops them.
Clock::SteadyTime nextTick(Clock::SteadyTime due, Clock::SteadyTime now, std::chrono::steady_clock::duration every) {
  while (due <= now) due += every;
  // Example: due 30 s, now 95 s, every 30 s gives 60, 90, then 120, which is returned; the ticks
  // at 60 and 90 are dropped.
  return due;
}

}  // namespace

Syncer::Syncer(Link& link, store::Store& store, Triggerable& rec, logging::Logger log, audit::Writer* audit,
               std::string deviceID, std::string agentVersion, Clock& clock, Facts facts)
    : client_(link),
      store_(store),
      rec_(rec),
      log_(std::move(log)),
      audit_(audit),
      deviceID_(std::move(deviceID)),
      agentVersion_(std::move(agentVersion)),
      clock_(clock),
      facts_(std::move(facts)) {}

Syncer::~Syncer() = default;

void Syncer::RegisterHandlers(std::stop_token stop) {
  // Runs on the link's connect thread: register first, then the observed state, then telemetry.
  client_.OnConnect([this, stop] {
    sendRegister();
    pushObserved(stop);
    pushTelemetry(stop);
  });
  // The refresh runs on Run's thread, one at a time: a second refresh with
  // a token that the first one is trading would be refused for it.
  client_.OnTokenRefused([this] {
    // The flag is set before fire so that Run finds it once woken.
    refreshWanted_ = true;
    wake_.fire();
  });
  // kRefusedEvents is a static array, so the captured string_view stays valid for the handler's
  // life.
  for (std::string_view event : kRefusedEvents) {
    client_.On(std::string(event), [this, event](const std::vector<std::string>& args) {
      handleRefusedEvent(event, args);
    });
  }
  client_.On("agent:signed_mutation",
             [this, stop](const std::vector<std::string>& args) { handleSignedMutation(stop, args); });
}

void Syncer::Run(std::stop_token stop) {
  RegisterHandlers(stop);

  // The 12 h refresh ticker counts from here, not from the refresh that runs just below.
  const Clock::SteadyTime start = clock_.steadyNow();
  Clock::SteadyTime nextPush = start + kPushEvery;
  Clock::SteadyTime nextTelemetry = start + kTelemetryEvery;
  Clock::SteadyTime nextRefresh = start + kTokenRefreshEvery;
  refreshDeviceToken(stop);

  // One task for everything after the connect callback: a slow refresh
  // delays the pushes behind it.
  while (!stop.stop_requested()) {
    Clock::SteadyTime deadline = std::min({nextPush, nextTelemetry, nextRefresh});
    // On a wake only the requested work runs and no deadline moves; a due ticker waits for a pass
    // whose wait times out.
    if (wake_.waitUntil(clock_, deadline, stop)) {
      if (refreshWanted_) refreshDeviceToken(stop);
      // exchange clears the flag, so PushNow calls made before this point collapse into this one
      // push.
      if (pushWanted_.exchange(false)) pushObserved(stop);
      continue;
    }
    // A stop can also end the wait; no ticker runs after it.
    if (stop.stop_requested()) break;
    const Clock::SteadyTime now = clock_.steadyNow();
    if (now >= nextRefresh) {
      nextRefresh = nextTick(nextRefresh, now, kTokenRefreshEvery);
      refreshDeviceToken(stop);
    }
    if (now >= nextTelemetry) {
      nextTelemetry = nextTick(nextTelemetry, now, kTelemetryEvery);
      pushTelemetry(stop);
    }
    if (now >= nextPush) {
      nextPush = nextTick(nextPush, now, kPushEvery);
      pushObserved(stop);
    }
  }
}

void Syncer::Report(std::string_view instanceId, std::string_view phase, int percent) {
  if (instanceId.empty() || !client_.Connected()) return;
  const Clock::SteadyTime now = clock_.steadyNow();
  {
    std::lock_guard lock(progMu_);
    auto last = progSent_.find(instanceId);
    // Example: "pull" 10% sent at 0 s; "pull" 40% at 1.5 s is dropped; "pull" 50% at 2 s is sent.
    // A new phase or 100% is always sent.
    if (last != progSent_.end() && last->second.phase == phase && percent != 100 &&
        now - last->second.at < kProgressEvery) {
      return;
    }
    // Only sent reports update the record, so thinning counts from the last one sent.
    progSent_.insert_or_assign(std::string(instanceId), Sent{std::string(phase), now});
    if (progSent_.size() > kProgressRecordsKept) {
      std::erase_if(progSent_, [&](const auto& record) { return now - record.second.at > kProgressRecordTTL; });
    }
  }
  nlohmann::json report;  // a map: members in byte order
  report["deviceId"] = deviceID_;
  report["instance_id"] = instanceId;
  report["phase"] = phase;
  report["percent"] = percent;
  report["ts"] = unixSeconds(clock_.now());
  // A failed emit is only logged; the report is not retried.
  if (auto sent = client_.Emit("agent:install_progress", std::move(report)); !sent) {
    log_.debug("emit install_progress", {{"err", sent.error()}});
  }
}

ReloadedKeys Syncer::ReloadUserKeys(const std::string& dir) {
  signedmut::LoadedUserKeys loaded = signedmut::LoadUserKeys(dir);
  ReloadedKeys result{static_cast<int>(loaded.keys.size()), std::move(loaded.problems)};
  {
    // Readers that already hold the old shared_ptr keep using the old verifier until they drop it.
    std::unique_lock lock(verifierMu_);
    verifier_ = std::make_shared<const signedmut::Verifier>(std::move(loaded.keys));
  }
  log_.info("user keys reloaded", {{"count", result.count}});
  // While the link is down no register is sent here; the next connect sends one.
  if (client_.Connected()) sendRegister();
  return result;
}

void Syncer::Reregister() {
  if (client_.Connected()) sendRegister();
}

void Syncer::pushTelemetry(std::stop_token stop) {
  if (!client_.Connected() || facts_.telemetry == nullptr) return;
  auto sample = facts_.telemetry->Collect(stop);
  if (!sample) {
    log_.debug("telemetry collect skipped", {{"err", sample.error()}});
    return;
  }
  // A non-empty override replaces the address the collector detected.
  if (!wgIPOverride_.empty()) sample->WireguardIP = wgIPOverride_;
  sample->AgentVersion = agentVersion_;
  if (auto sent = client_.Emit("telemetry", telemetry::toJSON(*sample)); !sent) {
    log_.warn("emit telemetry", {{"err", sent.error()}});
  }
}

}  // namespace tessal::sync
