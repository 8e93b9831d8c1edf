/*
 * Implements the link-state machine: each event method takes mu_, may end or extend the current
 * run of refused dials, and then moves the snapshot through set, which alone writes phase, status
 * and since. The run lives in refusedDials_, firstRefusal_ on the steady clock, and verdict_, so
 * confirmation by elapsed time ignores wall-clock jumps while since reports wall-clock unix
 * seconds.
 */
#include "agent/internal/linkstate/link_state.h"

namespace tessal::linkstate {

std::string_view name(Phase phase) {
  switch (phase) {
    case Phase::Disabled:
      return "disabled";
    case Phase::Connecting:
      return "connecting";
    case Phase::Connected:
      return "connected";
    case Phase::Refused:
      return "refused";
  }
  // Reached only for a value outside the four enumerators.
  return "disabled";
}

bool refusesToken(int httpStatus) { return httpStatus == 401 || httpStatus == 403; }

LinkState::LinkState(const Clock& clock) : clock_(clock) { now_.since = unixSeconds(clock_.now()); }

void LinkState::NotConnected() {
  std::lock_guard lock(mu_);
  // Connecting and Refused are kept, so a wait after a refused dial keeps both its status and its
  // since.
  if (now_.phase == Phase::Disabled || now_.phase == Phase::Connected) set(Phase::Connecting, 0);
}

bool LinkState::DialRefused(int httpStatus) {
  std::lock_guard lock(mu_);
  const Clock::SteadyTime at = clock_.steadyNow();
  // The start is taken only on the run's first dial; e.g. dials at 0, 1, 2, 3 and 600 s give
  // refusedDials_ 5 and a span of 600 s, so the fifth confirms.
  if (refusedDials_++ == 0) firstRefusal_ = at;
  // Lasting refusals confirm only while no verdict exists; an Accepted verdict blocks confirmation
  // for the rest of the run, and a Refused verdict confirms on its own.
  const bool lasting = verdict_ == Verdict::None && refusedDials_ >= kRefusedDialsToConfirm &&
                       at - firstRefusal_ >= kRefusedForToConfirm;
  set(verdict_ == Verdict::Refused || lasting ? Phase::Refused : Phase::Connecting, httpStatus);
  // True until a refresh answers for this run, so the caller asks again at every refusal until
  // then.
  return verdict_ == Verdict::None;
}

void LinkState::DialFailed() {
  std::lock_guard lock(mu_);
  // The run and its verdict end before the phase resets, so the next 401 counts from one again;
  // the status goes to 0.
  endRun();
  set(Phase::Connecting, 0);
}

void LinkState::DialSucceeded() {
  std::lock_guard lock(mu_);
  endRun();
  set(Phase::Connecting, 0);
}

void LinkState::Connected() {
  std::lock_guard lock(mu_);
  set(Phase::Connected, 0);
}

void LinkState::TokenReplaced() {
  std::lock_guard lock(mu_);
  // Ending the run even when not refused means a later RefreshRefused finds refusedDials_ 0 and
  // confirms nothing for the new token.
  endRun();
  // The old status is kept, so the report still shows the last refused dial's code until the next
  // dial.
  if (now_.phase == Phase::Refused) set(Phase::Connecting, now_.httpStatus);
}

void LinkState::RefreshRefused() {
  std::lock_guard lock(mu_);
  if (refusedDials_ == 0) return;  // no refusal of this token to confirm
  verdict_ = Verdict::Refused;
  set(Phase::Refused, now_.httpStatus);
}

void LinkState::RefreshAccepted() {
  std::lock_guard lock(mu_);
  if (refusedDials_ == 0) return;
  verdict_ = Verdict::Accepted;
  // Acceptance also withdraws a refusal confirmed by lasting dials; the status stays as it was.
  if (now_.phase == Phase::Refused) set(Phase::Connecting, now_.httpStatus);
}

Snapshot LinkState::Get() const {
  std::lock_guard lock(mu_);
  return now_;
}

// mu_ held. Only a change of phase moves the time.
void LinkState::set(Phase phase, int httpStatus) {
  if (now_.phase != phase) now_.since = unixSeconds(clock_.now());
  now_.phase = phase;
  now_.httpStatus = httpStatus;
}

// mu_ held.
void LinkState::endRun() {
  // firstRefusal_ is left as is: it is only read after the next run's first dial has set it again.
  refusedDials_ = 0;
  verdict_ = Verdict::None;
}

}  // namespace tessal::linkstate
