#pragma once
// A cancel flag shared by the code that may stop some work and the work
// itself. Sleeps and loops check it; cancelling never stops code that is
// running, it only makes the next check fail (a task that cancels itself
// finishes its current step).
//
// Main thread only, except cancelled(), which any thread may read.

#include <cstdint>
#include <functional>
#include <memory>

namespace tessal::app {

class Cancel {
 public:
  using CallbackId = uint64_t;

  Cancel();

  // A new flag that is set whenever this one is set (and may be set alone).
  Cancel child() const;

  void cancel() const;
  bool cancelled() const;

  // fn runs once, inline, when the flag gets set. Not called when the flag
  // is already set; callers check cancelled() first.
  CallbackId onCancel(std::function<void()> fn) const;
  void removeCallback(CallbackId id) const;

 private:
  struct State;
  explicit Cancel(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Held by an object whose loops do its work: destroying the object cancels
// them. The loops keep only the flag, so they never reach into a destroyed
// owner: after each wait they check it and end.
class CancelScope {
 public:
  CancelScope() = default;
  ~CancelScope() { cancel_.cancel(); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  const Cancel& token() const { return cancel_; }

 private:
  Cancel cancel_;
};

}  // namespace tessal::app
