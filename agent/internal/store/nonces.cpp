// Replay nonces of signed changes.
#include "agent/internal/store/store.h"

#include "agent/internal/store/sqlite.h"
#include "agent/internal/store/unix_time.h"

namespace tessal::store {

namespace {
// 86400 seconds, one day.
constexpr int64_t kNonceRetentionSeconds = 24 * 60 * 60;
}

// The result is true only when this call's INSERT wrote a row; an ignored insert leaves changes()
// at 0. changes() is read before the prune, which would overwrite it, and mu_ keeps other callers
// of this store from interleaving.
Result<bool> Store::CheckAndMarkNonce(const std::string& nonce, Time now) {
  if (nonce.empty()) return fail("empty nonce");
  std::lock_guard lock(mu_);
  const int64_t nowSeconds = toUnix(now);
  auto insert = prepare("INSERT OR IGNORE INTO signed_mutation_nonces (nonce, seen_at) VALUES (?, ?)");
  if (!insert) return fail(wrap("insert nonce", insert.error()));
  insert->bind(1, nonce).bind(2, nowSeconds);
  if (auto st = insert->run(); !st) return fail(wrap("insert nonce", st.error()));
  const bool added = db_->changes() == 1;

  // Pruning is housekeeping: a failure here must not refuse the change.
  if (auto prune = prepare("DELETE FROM signed_mutation_nonces WHERE seen_at < ?")) {
    // With nowSeconds 100000, rows with seen_at below 13600 are deleted.
    prune->bind(1, nowSeconds - kNonceRetentionSeconds);
    (void)prune->run();
  }
  return added;
}

}  // namespace tessal::store
