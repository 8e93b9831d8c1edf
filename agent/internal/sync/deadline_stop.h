#pragma once
// A stop token that fires when its parent fires or when a time-out passes on
// the given clock, whichever comes first: the bound on one signed change.

#include <chrono>
#include <stop_token>
#include <thread>

#include "common/clock.h"

namespace tessal::sync {

class DeadlineStop {
 public:
  DeadlineStop(Clock& clock, std::chrono::steady_clock::duration timeout, std::stop_token parent)
      : forward_(std::move(parent), Forward{source_}),
        timer_([&clock, deadline = clock.steadyNow() + timeout, source = source_](std::stop_token self) mutable {
          if (clock.sleepUntil(deadline, self)) source.request_stop();
        }) {}
  // The timer is stopped and joined on the way out.
  ~DeadlineStop() = default;
  DeadlineStop(const DeadlineStop&) = delete;
  DeadlineStop& operator=(const DeadlineStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Forward {
    std::stop_source source;
    void operator()() { source.request_stop(); }
  };

  std::stop_source source_;
  std::stop_callback<Forward> forward_;
  std::jthread timer_;
};

}  // namespace tessal::sync
