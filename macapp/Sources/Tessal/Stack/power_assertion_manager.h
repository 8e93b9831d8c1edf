#pragma once
// Keeps the machine from idle sleep while it hosts services: one hold on the
// inhibitor, taken exactly while hosting, the keep-awake setting is on, and
// either the "only on AC" setting is off or the machine runs on AC. The
// power source is looked at again every 10 s, so unplugging takes effect
// without a call from outside. Main thread only; the poll ends with the
// manager, which releases its hold when it goes. The inhibitor's answer is
// awaited off the main thread (logind may take seconds): the hold counts
// once granted, and a release wanted meanwhile gives up the pending grant.
// A hold that lost one of its holders (one left the bus) is released, and
// asked for again when still wanted. A refusal is kept for the settings to
// show and logged once while it stays the same (the poll asks again every
// 10 s).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Core/cancel.h"
#include "Platform/KeepAwake/inhibitor.h"
#include "Platform/power_source.h"
#include "Core/scheduler.h"
#include "Core/user_defaults.h"

namespace tessal::app {

class PowerAssertionManager {
 public:
  static constexpr const char* keepAwakeKey = "tessal.power.keepAwakeWhileHosting";
  static constexpr const char* onlyOnACKey = "tessal.power.keepAwakeOnlyOnAC";
  static constexpr const char* assertionName = "Tessal is hosting services";

  struct Environment {
    UserDefaults& defaults;
    Scheduler& scheduler;
    Inhibitor& inhibitor;
    std::function<bool()> isOnACPower = [] { return tessal::app::isOnACPower(); };
    // After the hold, or what holds it, changed; none: nobody listens.
    std::function<void()> changed = nullptr;
  };

  explicit PowerAssertionManager(Environment env);
  ~PowerAssertionManager();
  PowerAssertionManager(const PowerAssertionManager&) = delete;
  PowerAssertionManager& operator=(const PowerAssertionManager&) = delete;

  uint32_t assertionID() const { return assertionID_; }
  bool held() const { return held_; }
  bool hosting() const { return hosting_; }
  // Takes effect at the next reevaluate.
  void setHosting(bool hosting) { hosting_ = hosting; }

  // Takes or releases the hold so that it is held exactly when wanted. A
  // hold the inhibitor refuses leaves the hold as it was (refusal says
  // why); the next call tries again.
  void reevaluate();
  // A hold was asked for and its answer has not come yet.
  bool granting() const { return pending_ != nullptr; }
  // What keeps the machine awake now ("the desktop (portal) and logind");
  // empty while nothing does.
  std::string heldBy() const { return held_ ? env_.inhibitor.heldBy(assertionID_) : ""; }
  // While held: which of those that could also hold it refused, and what
  // may still sleep the machine for that; empty when none refused.
  std::string heldWithout() const { return held_ ? env_.inhibitor.heldWithout(assertionID_) : ""; }
  // What a person does against what may still sleep the machine: while
  // held, against what heldWithout names; else against what each part that
  // can hold here leaves.
  std::string awakeStep() const {
    return held_ ? env_.inhibitor.heldWithoutStep(assertionID_) : env_.inhibitor.awakeStep();
  }
  // Why the hold wanted is not held: the inhibitor's last refusal; empty
  // while held, not wanted, or not answered yet.
  const std::string& refusal() const { return refusal_; }

  // The two settings: missing, or not a Boolean, reads true.
  static bool keepAwakeEnabled(const UserDefaults& defaults);
  static bool onlyOnAC(const UserDefaults& defaults);

 private:
  bool wanted() const;
  Task<void> pollPowerSource(Cancel cancel);
  void answered();
  void inhibitorChanged();
  void releaseHold();
  void setRefusal(std::string refusal);
  void reportChange() const {
    if (env_.changed) env_.changed();
  }

  Environment env_;
  uint32_t assertionID_ = 0;
  bool held_ = false;
  bool hosting_ = false;
  std::string grantedBy_;  // what held it when granted
  std::string refusal_;
  std::shared_ptr<Inhibitor::PendingHold> pending_;
  bool pendingWanted_ = false;
  CancelScope scope_;
};

}  // namespace tessal::app
