#pragma once
// Audit records of callers refused at the door, at most one a minute per
// uid, so a caller that connects in a loop cannot grow the log without bound.
// The first refusal of a uid is written at once; those that follow within
// the minute are only counted, and the uid's next record carries them:
//   {"event":"denied","pid":..,"uid":..,"reason":"untrusted caller","count":N}
// where count is the number of refusals since the uid's previous record,
// this one included. Used from the accepting thread only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "macapp/Sources/HelperKit/unix_socket.h"
#include "macapp/Sources/TessalHelper/audit_log.h"

namespace tessal::helper {

class DeniedCallerAudit {
 public:
  static constexpr std::chrono::minutes kInterval{1};

  explicit DeniedCallerAudit(const AuditLog& audit) : audit_(audit) {}

  // One refused connection; without credentials the record says pid -1 and
  // uid 4294967295.
  void record(const std::optional<helperkit::PeerInfo>& peer,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  struct Tally {
    std::chrono::steady_clock::time_point written;
    uint64_t unwritten = 0;  // refusals since then, not yet in a record
  };

  const AuditLog& audit_;
  std::map<uid_t, Tally> tallies_;
};

}  // namespace tessal::helper
