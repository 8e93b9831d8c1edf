#pragma once
// What the local API needs of its peers that other packages implement: the
// reconciler it wakes and whose work it reports, and the ingress manager it
// asks to reload. Both may be absent (null) in the server.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace tessal::ipc {

// First installs the reconciler's apply worker holds.
struct WorkState {
  std::string active;                // being applied, or ""
  std::vector<std::string> queued;   // waiting
};

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // Never blocks; bursts collapse into one pass.
  virtual void Trigger() = 0;
  // nullopt when this reconciler does not report its work.
  virtual std::optional<WorkState> ActiveWork() const = 0;
  // Requests an ingress apply; never blocks. Does nothing where the
  // reconciler offers none.
  virtual void TriggerIngress() {}
};

class IngressManager {
 public:
  virtual ~IngressManager() = default;
  [[nodiscard]] virtual Status Reload(std::stop_token stop) = 0;
};

// Lets any type with Trigger() and ActiveWork() (returning a value with
// `active` and `queued`) serve as the server's reconciler, without this
// package depending on the reconciler's.
template <class R>
class ReconcilerAdapter final : public Reconciler {
 public:
  explicit ReconcilerAdapter(R& rec) : rec_(rec) {}
  void Trigger() override { rec_.Trigger(); }
  void TriggerIngress() override {
    if constexpr (requires { rec_.TriggerIngress(); }) rec_.TriggerIngress();
  }
  std::optional<WorkState> ActiveWork() const override {
    auto work = rec_.ActiveWork();
    return WorkState{std::move(work.active), std::move(work.queued)};
  }

 private:
  R& rec_;
};

}  // namespace tessal::ipc
