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
  return "disabled";
}

bool refusesToken(int httpStatus) { return httpStatus == 401 || httpStatus == 403; }

LinkState::LinkState(const Clock& clock) : clock_(clock) { now_.since = unixSeconds(clock_.now()); }

void LinkState::NotConnected() {
  std::lock_guard lock(mu_);
  if (now_.phase == Phase::Refused) return;
  set(Phase::Connecting, 0);
}

void LinkState::DialFailed(int declinedStatus) {
  std::lock_guard lock(mu_);
  if (refusesToken(declinedStatus)) {
    set(Phase::Refused, declinedStatus);
  } else {
    set(Phase::Connecting, 0);
  }
}

void LinkState::DialSucceeded() {
  std::lock_guard lock(mu_);
  set(Phase::Connecting, 0);
}

void LinkState::Connected() {
  std::lock_guard lock(mu_);
  set(Phase::Connected, 0);
}

Snapshot LinkState::Get() const {
  std::lock_guard lock(mu_);
  return now_;
}

// mu_ held. A repeat of the same state keeps its time.
void LinkState::set(Phase phase, int httpStatus) {
  if (now_.phase == phase && now_.httpStatus == httpStatus) return;
  now_ = {phase, httpStatus, unixSeconds(clock_.now())};
}

}  // namespace tessal::linkstate
