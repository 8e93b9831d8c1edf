#pragma once
// The state of the agent's cloud link as the local API reports it, so that
// the desktop app can tell a link the cloud refuses from one that is merely
// down. The websocket client writes it; the local API reads it.
//
//   disabled    the link does not run (no server address or no token)
//   connecting  dialling, or waiting between attempts that were not refused
//   connected   a session is up
//   refused     the last dial was refused for its token (HTTP 401 or 403 on
//               the upgrade); it stays so through the back-off until a dial
//               succeeds or fails in another way
//
// Thread-safe.

#include <cstdint>
#include <mutex>
#include <string_view>

#include "common/clock.h"

namespace tessal::linkstate {

enum class Phase { Disabled, Connecting, Connected, Refused };

// "disabled", "connecting", "connected" or "refused".
std::string_view name(Phase phase);

struct Snapshot {
  Phase phase = Phase::Disabled;
  int httpStatus = 0;  // the refusal's status while refused, else 0
  int64_t since = 0;   // unix seconds of the last change
};

// True for the upgrade statuses that refuse the token itself.
bool refusesToken(int httpStatus);

class LinkState {
 public:
  // Disabled from now on. The clock must outlive the state.
  explicit LinkState(const Clock& clock);

  // Dialling or waiting for the next dial: connecting, unless the last dial
  // was refused for its token.
  void NotConnected();
  // The dial failed; declinedStatus is the status with which the server
  // declined the upgrade, 0 when it gave none. Only a status that refuses
  // the token makes the state refused; any other failure is connecting.
  void DialFailed(int declinedStatus);
  // The upgrade went through: connecting until the session is up.
  void DialSucceeded();
  void Connected();

  Snapshot Get() const;

 private:
  void set(Phase phase, int httpStatus);

  const Clock& clock_;
  mutable std::mutex mu_;
  Snapshot now_;
};

}  // namespace tessal::linkstate
