#pragma once
// ReplayStore: how verification consumes a nonce. The agent's store is the
// real one (wrap it in ReplayStoreAdapter); MemoryReplayStore serves tests
// and benchmarks.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/clock.h"
#include "common/error.h"

namespace tessal::signedmut {

class ReplayStore {
 public:
  virtual ~ReplayStore() = default;
  // Records the nonce with `now` unless it is already recorded and answers
  // true only when it recorded it now; forgets nonces recorded more than 24
  // hours before `now`. Must be atomic across concurrent callers.
  [[nodiscard]] virtual Result<bool> CheckAndMarkNonce(const std::string& nonce,
                                                       Clock::WallTime now) = 0;
};

// Lets any type with a matching CheckAndMarkNonce (the store) serve as a
// ReplayStore without this package depending on it.
template <class Backend>
class ReplayStoreAdapter final : public ReplayStore {
 public:
  explicit ReplayStoreAdapter(Backend& backend) : backend_(backend) {}
  Result<bool> CheckAndMarkNonce(const std::string& nonce, Clock::WallTime now) override {
    return backend_.CheckAndMarkNonce(nonce, now);
  }

 private:
  Backend& backend_;
};

// Nonces in memory, with the store's 24-hour retention. Thread-safe.
class MemoryReplayStore final : public ReplayStore {
 public:
  Result<bool> CheckAndMarkNonce(const std::string& nonce, Clock::WallTime now) override {
    std::lock_guard lock(mu_);
    auto cutoff = now - std::chrono::hours(24);
    while (!byTime_.empty() && byTime_.begin()->first < cutoff) {
      seen_.erase(byTime_.begin()->second);
      byTime_.erase(byTime_.begin());
    }
    if (!seen_.insert(nonce).second) return false;
    byTime_.emplace(now, nonce);
    return true;
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
  std::multimap<Clock::WallTime, std::string> byTime_;
};

}  // namespace tessal::signedmut
