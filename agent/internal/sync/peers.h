#pragma once
// The syncer's other peers, each reduced to what it calls: the reconciler it
// wakes (and whose first installs it reports), the ingress manager that
// reloads the proxy after a domain change and the compose driver's service
// status. Adapters let the real components serve
// without this package depending on them.

#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessal::sync {

// First installs the reconciler's apply worker holds.
struct ActiveWork {
  std::string active;               // being applied, or ""
  std::vector<std::string> queued;  // waiting, in queue order
};

class Triggerable {
 public:
  virtual ~Triggerable() = default;
  // Never blocks; bursts collapse into one pass.
  virtual void Trigger() = 0;
  // nullopt when this reconciler does not report its work.
  virtual std::optional<ActiveWork> CurrentWork() const { return std::nullopt; }
};

// Any type with Trigger() and ActiveWork() (a value with `active` and
// `queued`), i.e. the reconciler.
template <class R>
class ReconcilerTarget final : public Triggerable {
 public:
  explicit ReconcilerTarget(R& rec) : rec_(rec) {}
  void Trigger() override { rec_.Trigger(); }
  std::optional<ActiveWork> CurrentWork() const override {
    auto work = rec_.ActiveWork();
    return ActiveWork{std::move(work.active), std::move(work.queued)};
  }

 private:
  R& rec_;
};

class IngressManager {
 public:
  virtual ~IngressManager() = default;
  [[nodiscard]] virtual Status Reload(std::stop_token stop) = 0;
};

// State and health of one compose service.
struct ServiceStatus {
  std::string service;
  std::string name;
  std::string state;
  std::string health;
  std::string image;
};

class ComposeStatus {
 public:
  virtual ~ComposeStatus() = default;
  [[nodiscard]] virtual Result<std::vector<ServiceStatus>> Status(std::stop_token stop,
                                                                  const std::string& instanceId) = 0;
};

// Any compose driver whose Status(stop, id) gives records with Service, Name,
// State, Health and Image.
template <class D>
class ComposeStatusOf final : public ComposeStatus {
 public:
  explicit ComposeStatusOf(D& driver) : driver_(driver) {}
  Result<std::vector<ServiceStatus>> Status(std::stop_token stop, const std::string& instanceId) override {
    auto got = driver_.Status(stop, instanceId);
    if (!got) return std::unexpected(std::move(got.error()));
    std::vector<ServiceStatus> out;
    for (auto& s : *got) {
      out.push_back({std::move(s.Service), std::move(s.Name), std::move(s.State), std::move(s.Health),
                     std::move(s.Image)});
    }
    return out;
  }

 private:
  D& driver_;
};

}  // namespace tessal::sync
