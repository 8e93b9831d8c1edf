#pragma once
// The state of the agent's cloud link as the local API reports it, so that
// the desktop app can tell a link the cloud refuses from one that is merely
// down. The websocket client writes it; the local API reads it.
//
//   disabled    the link does not run (no server address or no token)
//   connecting  dialling, or waiting between attempts; also while dials are
//               refused for their token (HTTP 401 or 403 on the upgrade)
//               but the refusal is not confirmed
//   connected   a session is up
//   refused     dials are refused for their token, and that is confirmed
//
// A 401 or 403 may come from something in front of the cloud (an auth
// proxy, a misconfigured gateway) rather than from the cloud itself, and
// "refused" leads the app to advise setting the computer up again. So a
// run of refused dials with one token counts as refused only when
//   - a token refresh made with that token during the run is refused too
//     (401 or 403), or
//   - no refresh has answered either way during the run, and it spans at
//     least kRefusedDialsToConfirm dials, the first and the last at least
//     kRefusedForToConfirm apart (with the back-off capped at 30 s, about
//     twenty dials).
// A refresh that accepts the token during the run shows that the cloud
// takes it: the run is never confirmed. The run ends, and with it what was
// learnt of it, when a dial goes through or fails otherwise, or when the
// token is replaced.
//
// http_status is the status with which the last dial was refused for its
// token, through the back-off after it, both while connecting and while
// refused; 0 when the last dial ended otherwise. `since` is the time of the
// last change of the state itself: a new status within a state keeps it.
//
// Thread-safe.

#include <chrono>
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
  int httpStatus = 0;  // the last dial's refusal for its token (401, 403), else 0
  int64_t since = 0;   // unix seconds of the last change of phase
};

// True for the statuses that refuse the token itself.
bool refusesToken(int httpStatus);

// Confirmation by lasting refusals alone, when no refresh answered.
inline constexpr int kRefusedDialsToConfirm = 5;
inline constexpr std::chrono::minutes kRefusedForToConfirm{10};

class LinkState {
 public:
  // Disabled from now on. The clock must outlive the state.
  explicit LinkState(const Clock& clock);

  // Dialling or waiting for the next dial: connecting, unless the last dial
  // left it connecting or refused already.
  void NotConnected();
  // The cloud refused a dial made with the token the link holds, with a
  // status that refuses the token. Returns true while no refresh has
  // answered for the token during this run of refusals: the caller asks
  // for one.
  bool DialRefused(int httpStatus);
  // The dial failed otherwise: no answer, or one that does not refuse the
  // token (or refuses a token the link no longer holds).
  void DialFailed();
  // The upgrade went through: connecting until the session is up.
  void DialSucceeded();
  void Connected();
  // The link holds another token from now on: refusals of the old one say
  // nothing of it.
  void TokenReplaced();
  // A refresh made with the token the link holds was refused for it (401,
  // 403), or accepted.
  void RefreshRefused();
  void RefreshAccepted();

  Snapshot Get() const;

 private:
  enum class Verdict { None, Accepted, Refused };

  void set(Phase phase, int httpStatus);
  void endRun();

  const Clock& clock_;
  mutable std::mutex mu_;
  Snapshot now_;
  // The run of dials refused with the token the link holds.
  int refusedDials_ = 0;
  Clock::SteadyTime firstRefusal_{};
  Verdict verdict_ = Verdict::None;  // of a refresh answered during the run
};

}  // namespace tessal::linkstate
