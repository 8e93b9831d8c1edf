#include "Stack/power_assertion_manager.h"

#include <QtGlobal>
#include <chrono>

namespace tessal::app {

namespace {

using namespace std::chrono_literals;

constexpr auto powerSourcePoll = 10s;

bool booleanOrTrue(const UserDefaults& defaults, const char* key) {
  auto value = defaults.value(key);
  const bool* b = value ? std::get_if<bool>(&*value) : nullptr;
  return b == nullptr || *b;
}

}  // namespace

PowerAssertionManager::PowerAssertionManager(Environment env) : env_(std::move(env)) {
  env_.inhibitor.setOnChange([this] { inhibitorChanged(); });
  pollPowerSource(scope_.token());
}

PowerAssertionManager::~PowerAssertionManager() {
  env_.inhibitor.setOnChange(nullptr);
  if (pending_) pending_->abandon();
  if (held_) env_.inhibitor.release(assertionID_);
}

bool PowerAssertionManager::keepAwakeEnabled(const UserDefaults& defaults) {
  return booleanOrTrue(defaults, keepAwakeKey);
}

bool PowerAssertionManager::onlyOnAC(const UserDefaults& defaults) { return booleanOrTrue(defaults, onlyOnACKey); }

// Read in this order and only as far as needed.
bool PowerAssertionManager::wanted() const {
  return hosting_ && keepAwakeEnabled(env_.defaults) && (!onlyOnAC(env_.defaults) || env_.isOnACPower());
}

void PowerAssertionManager::reevaluate() {
  bool want = wanted();
  if (!want) setRefusal("");
  if (pending_) {
    pendingWanted_ = want;
  } else if (want && !held_) {
    pending_ = env_.inhibitor.begin(assertionName);
    pendingWanted_ = true;
    auto wait = [pending = pending_] { pending->wait(); };
    env_.scheduler.startOffThread(std::move(wait), [this, alive = scope_.token()] {
      if (!alive.cancelled()) answered();
    });
  } else if (!want && held_) {
    releaseHold();
    reportChange();
  }
}

void PowerAssertionManager::releaseHold() {
  env_.inhibitor.release(assertionID_);
  assertionID_ = 0;
  held_ = false;
}

// The inhibitor lost a holder or gained a way to hold: a hold that lost one
// of its holders is given up, then taken anew (through what answers now)
// where it is still wanted.
void PowerAssertionManager::inhibitorChanged() {
  if (held_ && env_.inhibitor.heldBy(assertionID_) != grantedBy_) {
    releaseHold();
    reevaluate();
  }
  reportChange();
}

void PowerAssertionManager::answered() {
  auto pending = std::move(pending_);
  if (!pendingWanted_) {
    pending->abandon();
    return;
  }
  auto id = pending->finish();
  if (!id) {
    setRefusal(id.error().message());
    return;
  }
  assertionID_ = *id;
  held_ = true;
  grantedBy_ = env_.inhibitor.heldBy(assertionID_);
  refusal_.clear();
  reportChange();
}

void PowerAssertionManager::setRefusal(std::string refusal) {
  if (refusal == refusal_) return;
  if (!refusal.empty()) qWarning("keep-awake: %s", refusal.c_str());
  refusal_ = std::move(refusal);
  reportChange();
}

// Asking again on every poll costs a few reads and needs no memory of the
// last answer: reevaluate changes nothing while the answer stays.
Task<void> PowerAssertionManager::pollPowerSource(Cancel cancel) {
  while (true) {
    bool slept = co_await env_.scheduler.sleepFor(powerSourcePoll, cancel);
    if (!slept) co_return;
    reevaluate();
  }
}

}  // namespace tessal::app
