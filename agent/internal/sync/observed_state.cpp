/*
 * Builds the "agent:observed_state" report that tells the cloud what the device holds and runs.
 * Syncer::pushObserved reads every instance, binding and domain from the store and asks the
 * compose driver for the service status of compose instances. It turns each row into a map entry
 * through instanceEntry, bindingEntry and domainEntry. It then adds the reconciler's active work,
 * the system settings and the host services when each is available, and emits the whole state once
 * with its top-level members sorted. Nothing is sent while the client is disconnected or when any
 * of the three store lists fails.
 */
#include "agent/internal/sync/observed_state.h"

#include "agent/internal/manifest/sentinels.h"
#include "agent/internal/sync/power_mode.h"
#include "agent/internal/sync/syncer.h"
#include "common/json.h"

namespace tessal::sync {

namespace {

// The event and its instance, binding and domain entries are maps, written
// with members in byte order (sortedMembers); the service records inside keep
// their own order.
using Value = nlohmann::ordered_json;

// Fourteen days (336 hours): a certificate with less than this left is reported as "expiring".
constexpr auto kCertExpiringWithin = std::chrono::hours(24 * 14);

// Empty text means absent, so the key is left out rather than written as "".
void putIfNotEmpty(Value& object, const char* key, const std::string& text) {
  if (!text.empty()) object[key] = text;
}

// Each of the five fields appears only when non-empty, so a service with no health text has no
// "health" member.
Value serviceEntry(const ServiceStatus& s) {
  Value entry = Value::object();
  putIfNotEmpty(entry, "service", s.service);
  putIfNotEmpty(entry, "name", s.name);
  putIfNotEmpty(entry, "state", s.state);
  putIfNotEmpty(entry, "health", s.health);
  putIfNotEmpty(entry, "image", s.image);
  return entry;
}

}  // namespace

// Example: a certificate ending 20 days after now is "active" and one ending 3 days after is
// "expiring". One ending exactly now or earlier is "expired", because a zero duration fails the
// second test.
std::string certState(const store::Domain& domain, Clock::WallTime now) {
  // A default (zero) time means no certificate has been recorded.
  if (domain.CertNotAfter != store::Time{}) {
    auto left = domain.CertNotAfter - now;
    if (left >= kCertExpiringWithin) return "active";
    if (left > decltype(left)::zero()) return "expiring";
    return "expired";
  }
  // Only these two observed statuses count as pending; any other, including empty, gives "", and
  // domainEntry then leaves the member out.
  if (domain.ObservedStatus == "claiming" || domain.ObservedStatus == "ready") return "pending";
  return "";
}

Value instanceEntry(const store::Instance& instance, const std::optional<std::vector<ServiceStatus>>& services) {
  Value entry;
  entry["id"] = instance.ID;
  entry["template_id"] = instance.TemplateID;
  putIfNotEmpty(entry, "version", instance.Version);
  entry["desired_state"] = instance.DesiredState;
  putIfNotEmpty(entry, "observed_state", instance.ObservedState);
  // The zero time marks an instance that was never observed, and it gets no observed_at.
  if (instance.ObservedAt != store::Time{}) entry["observed_at"] = unixSeconds(instance.ObservedAt);
  // The error text is sent only while the observed state is "error"; in any other state
  // ObservedJSON is not reported.
  if (instance.ObservedState == "error") putIfNotEmpty(entry, "error_message", instance.ObservedJSON);
  // The user's input with its secrets masked; secrets never leave the device.
  if (auto echo = manifest::redactedInputEcho(instance.ConfigJSON)) {
    Value config;  // one member
    config["__input"] = std::move(*echo);
    entry["config"] = std::move(config);
  }
  putIfNotEmpty(entry, "runtime", instance.Runtime);
  // nullopt leaves services_status out, but a present empty list is still written as [].
  if (services) {
    Value list = Value::array();
    for (const ServiceStatus& s : *services) list.push_back(serviceEntry(s));
    entry["services_status"] = std::move(list);
  }
  // sortedMembers orders only this entry's own members; the service records keep the order
  // serviceEntry gave them.
  return json::sortedMembers(std::move(entry));
}

Value bindingEntry(const store::IngressBinding& binding) {
  Value entry;
  entry["domain"] = binding.Domain;
  entry["instance_id"] = binding.InstanceID;
  entry["service"] = binding.ServiceName;
  // Port 0 means unset, so no local_port member is written.
  if (binding.LocalPort != 0) entry["local_port"] = binding.LocalPort;
  return json::sortedMembers(std::move(entry));
}

Value domainEntry(const store::Domain& domain, Clock::WallTime now) {
  Value entry;
  entry["domain"] = domain.Domain;
  entry["desired_status"] = domain.DesiredStatus;
  putIfNotEmpty(entry, "observed_status", domain.ObservedStatus);
  putIfNotEmpty(entry, "last_error", domain.LastError);
  if (domain.CertNotAfter != store::Time{}) entry["cert_not_after"] = unixSeconds(domain.CertNotAfter);
  putIfNotEmpty(entry, "cert_issuer", domain.CertIssuer);
  // When certState returns "", the member is dropped, so a domain with neither a certificate nor a
  // pending claim has no cert_observed_state.
  putIfNotEmpty(entry, "cert_observed_state", certState(domain, now));
  // The basic-auth hash stays on the device.
  putIfNotEmpty(entry, "basic_auth_user", domain.BasicAuthUser);
  return json::sortedMembers(std::move(entry));
}

void Syncer::pushObserved(std::stop_token stop) {
  // Without a connection nothing is read or built.
  if (!client_.Connected()) return;
  auto instances = store_.ListInstances();
  // Any failing list ends the push with a warning, so a partial state is never sent.
  if (!instances) {
    log_.warn("list instances", {{"err", instances.error()}});
    return;
  }
  auto bindings = store_.ListBindings();
  if (!bindings) {
    log_.warn("list bindings", {{"err", bindings.error()}});
    return;
  }
  auto domains = store_.ListDomains();
  if (!domains) {
    log_.warn("list domains", {{"err", domains.error()}});
    return;
  }
  // One clock reading serves both the timestamp and every domain's certificate state, so they
  // agree with each other.
  const Clock::WallTime now = clock_.now();

  Value instanceList = Value::array();
  for (const store::Instance& instance : *instances) {
    std::optional<std::vector<ServiceStatus>> services;
    // Only compose instances, and only when a driver is attached, get a status query; all others
    // keep nullopt.
    if (instance.Runtime == store::RuntimeCompose && compose_ != nullptr) {
      auto status = compose_->Status(stop, instance.ID);
      if (status) {
        services = std::move(*status);
      } else {
        // A failed status query is logged at debug level, and that instance is sent without
        // services_status instead of the push being dropped.
        log_.debug("compose status", {{"instance", instance.ID}, {"err", status.error()}});
      }
    }
    instanceList.push_back(instanceEntry(instance, services));
  }
  // Unlike instances, no bindings or domains are sent as null.
  Value bindingList;
  for (const store::IngressBinding& binding : *bindings) bindingList.push_back(bindingEntry(binding));
  Value domainList;
  for (const store::Domain& domain : *domains) domainList.push_back(domainEntry(domain, now));

  Value state;
  state["deviceId"] = deviceID_;
  state["timestamp"] = unixSeconds(now);
  state["instances"] = std::move(instanceList);
  state["bindings"] = std::move(bindingList);
  state["domains"] = std::move(domainList);
  // active_work appears only when the reconciler reports its work and something is active or
  // queued.
  if (auto work = rec_.CurrentWork(); work && (!work->active.empty() || !work->queued.empty())) {
    Value active;
    active["instance_id"] = work->active;
    // An empty queue is sent as null, not [].
    active["queued"] = work->queued.empty() ? Value(nullptr) : Value(work->queued);
    state["active_work"] = json::sortedMembers(std::move(active));
  }
  // When the settings cannot be read, the whole system member is left out.
  if (auto settings = store_.AllSystemSettings()) {
    Value system;
    system["power_mode"] = powerModeOn(*settings);
    auto security = settings->find("security_mode");
    // A missing security_mode setting is reported as "".
    system["security_mode"] = security == settings->end() ? "" : security->second;
    state["system"] = json::sortedMembers(std::move(system));
  }
  if (hostServices_) {
    // Null when no host service is loaded, [] when launchctl could not say.
    Value services = nullptr;
    if (auto list = hostServices_()) {
      services = Value::array();
      for (const auto& info : *list) services.push_back(system::toJSON(info, true));
    }
    state["systemd_services"] = std::move(services);
  }
  // A failed emit is only logged at debug level; nothing is retried here.
  if (auto sent = client_.Emit("agent:observed_state", json::sortedMembers(std::move(state))); !sent) {
    log_.debug("emit observed_state", {{"err", sent.error()}});
  }
}

}  // namespace tessal::sync
