#pragma once
// Keeps the machine from idle sleep while a hold is taken (the keep-awake
// assertion). Holds are numbered from 1, so 0 never names one. Main thread
// only, except PendingHold::wait.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace tessal::app {

class Inhibitor {
 public:
  // A hold being taken, for a caller whose thread must not wait for the
  // system's answer: begin on the main thread, wait on a worker, then finish
  // (or abandon) on the main thread.
  class PendingHold {
   public:
    virtual ~PendingHold() = default;
    // Any thread; may block until the system answers.
    virtual void wait() {}
    // After wait: the hold, or why there is none.
    [[nodiscard]] virtual Result<uint32_t> finish() = 0;
    // Instead of finish, before or during wait (which then ends soon):
    // nothing is held.
    virtual void abandon() {}
  };

  virtual ~Inhibitor() = default;

  // why: shown by the system's tools as the reason. On failure nothing is held.
  [[nodiscard]] virtual Result<uint32_t> hold(const std::string& why) = 0;
  // Releasing an id that is not held does nothing.
  virtual void release(uint32_t id) = 0;
  // Whether a hold really keeps this machine awake (false where no sleep
  // manager answers, so the settings can say so).
  virtual bool keepsAwake() const { return true; }
  // By default the whole hold is taken in finish.
  virtual std::unique_ptr<PendingHold> begin(const std::string& why);
  // What keeps the machine awake for hold `id` now, as the settings name it
  // ("the desktop (portal) and logind"); empty when nothing does (never
  // held, released, or its holder went away).
  virtual std::string heldBy(uint32_t id) const = 0;
  // For hold `id`, held by others: what may still put the machine to sleep
  // because one of those that could also have held it refused, as the
  // settings say it ("the desktop's own automatic suspend may still put it
  // to sleep"; the refusal itself is logged); empty when none refused.
  virtual std::string heldWithout(uint32_t) const { return {}; }
  // What obeys only this one's holds, and so may still put the machine to
  // sleep when this one refuses while another holds ("the desktop's own
  // automatic suspend"); empty when nothing does.
  virtual std::string obeyedBy() const { return {}; }
  // What a person does so that what obeyedBy names no longer sleeps the
  // machine, as the settings say it ("turn off automatic suspend in the
  // desktop's power settings"); for several parts, each present one's own
  // step. Empty when nothing is known.
  virtual std::string awakeStep() const { return {}; }
  // For hold `id`: the steps against what heldWithout names; empty when
  // none refused.
  virtual std::string heldWithoutStep(uint32_t) const { return {}; }

  // Called on the main thread when a hold is lost from outside or
  // keepsAwake changes; none to stop.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

 protected:
  // hold for an inhibitor whose begin asks: begin, wait, then finish here.
  Result<uint32_t> holdThroughBegin(const std::string& why);
  void reportChange() const {
    if (onChange_) onChange_();
  }

 private:
  std::function<void()> onChange_;
};

}  // namespace tessal::app
