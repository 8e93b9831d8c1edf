/*
 * Keeps a per-uid tally of refusals and writes a record at a uid's first refusal, or once
 * kInterval has passed since its last record.
 */
#include "macapp/Sources/TessalHelper/denied_caller_audit.h"

namespace tessal::helper {

void DeniedCallerAudit::record(const std::optional<helperkit::PeerInfo>& peerInfo,
                               std::chrono::steady_clock::time_point now) {
  const helperkit::PeerInfo peer = peerInfo.value_or(helperkit::PeerInfo{});
  auto [tally, first] = tallies_.try_emplace(peer.uid);
  ++tally->second.unwritten;
  // try_emplace reports a uid never seen before, and such a uid is written without a time check.
  if (!first && now - tally->second.written < kInterval) return;

  nlohmann::ordered_json out;
  out["event"] = "denied";
  out["pid"] = peer.pid;
  out["uid"] = peer.uid;
  out["reason"] = "untrusted caller";
  out["count"] = tally->second.unwritten;
  audit_.record(std::move(out));
  tally->second = Tally{now, 0};
}

}  // namespace tessal::helper
