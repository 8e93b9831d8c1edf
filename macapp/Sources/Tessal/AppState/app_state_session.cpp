// Session life: restoring the sign-in, keeping the token fresh, following
// the account's interface mode, and signing out.

#include <chrono>

#include "Models/profile_client.h"
#include "AppState/app_state.h"

namespace tessal::app {

namespace {

using namespace std::chrono_literals;

// An unforced refresh goes ahead only when less than this is left before expiry. With 240 s left
// the token is refreshed; with 600 s it is not.
constexpr auto kRefreshMargin = 300s;
constexpr auto kSessionLoopPeriod = 240s;
// Minimum gap between two refreshes forced by a 401, measured on the scheduler's continuous clock.
constexpr auto kForcedRefreshSpacing = 60s;

}  // namespace

void AppState::restore() {
  // A pending removal marker becomes a removal request before the session comes back, which later
  // keeps the agent from autostarting.
  if (auto mode = RemovalMarker::pending(env_.places)) setRemovalRequest(RemovalRequest{*mode, true});
  sessionRestore_ = restoreSession(scope_.token());
}

Task<void> AppState::restoreSession(Cancel alive) {
  auto load = [store = &sessionStore_] { return store->load(); };
  // After this await the AppState scope may have ended, hence the check right after it, as after
  // every await below.
  auto stored = co_await env_.scheduler.runOffThread(std::move(load));
  if (alive.cancelled()) co_return;
  // With nothing stored the state goes straight to signed out, and no request is made.
  if (!stored) {
    setStatus(AuthStatus::signedOut);
    co_return;
  }
  setSession(*stored);
  setStatus(AuthStatus::signedIn);
  // A restart after "Not now" finds the earlier set-up's data still there:
  // the set-up stays blocked, as at the sign-in.
  updateLeftoverDataBlock();
  // Runs before the profile read, so that read uses a refreshed token whenever less than the
  // margin was left.
  co_await refreshIfNeeded(false);
  if (alive.cancelled()) co_return;
  co_await fetchProfile();
  if (alive.cancelled()) co_return;
  startSessionRefresh();
  if (!removalRequest_) maybeAutostartAgent();
}

Task<void> AppState::refreshIfNeeded(bool force) {
  // A caller arriving while a refresh runs waits for that one instead of starting its own, so
  // concurrent callers share a single token request.
  if (refreshInFlight_ && !refreshInFlight_->done()) {
    co_await *refreshInFlight_;
    co_return;
  }
  // Once revoked, no refresh is tried until sign-out or a completed browser sign-in clears the
  // flag.
  if (refreshTokenRevoked || !session_) co_return;
  if (!force && session_->expiresAt - env_.scheduler.wallNow() >= kRefreshMargin) co_return;
  // The session is passed by value, so a later setSession does not change the token this refresh
  // sends.
  refreshInFlight_ = refreshOnce(*session_, scope_.token());
  co_await *refreshInFlight_;
}

Task<void> AppState::refreshOnce(Session session, Cancel alive) {
  auto refreshed = co_await auth_.refresh(session.refreshToken);
  if (alive.cancelled()) co_return;
  if (refreshed) {
    sessionStore_.save(*refreshed);
    setSession(*refreshed);
    setSessionExpired(false);
  } else if (refreshed.error().kind == AuthError::Kind::refreshTokenRevoked) {
    refreshTokenRevoked = true;
    setSessionExpired(true);
  }
  refreshInFlight_.reset();
}

Task<void> AppState::fetchProfile() {
  if (refreshTokenRevoked || !session_) co_return;
  Cancel alive = scope_.token();
  ProfileClient client(config_, env_.transport);
  auto profile = co_await client.profile(session_->accessToken);
  // A failed read, a missing mode or an unknown mode name leaves the account's interface mode as
  // it was.
  if (alive.cancelled() || !profile || !profile->uiMode) co_return;
  if (auto mode = uiModeNamed(*profile->uiMode)) setAccountUiMode(*mode);
}

void AppState::startSessionRefresh() {
  // Only one loop runs at a time. Sign-out resets the task, so a later sign-in can start a new
  // loop.
  if (sessionRefreshTask_) return;
  sessionRefreshTask_.emplace();
  // Not awaited. The loop's first round runs at once, before any pause.
  sessionLoop(sessionRefreshTask_->token(), scope_.token());
}

Task<void> AppState::sessionLoop(Cancel loop, Cancel alive) {
  while (!loop.cancelled() && !alive.cancelled()) {
    co_await refreshIfNeeded(false);
    if (alive.cancelled()) co_return;
    co_await fetchProfile();
    if (alive.cancelled()) co_return;
    co_await reportDeviceModelIfNeeded();
    if (alive.cancelled()) co_return;
    // The pause takes the loop token, so stopping the loop can cut it short.
    co_await env_.scheduler.sleepFor(kSessionLoopPeriod, loop);
  }
}

Task<void> AppState::forceRefreshAfter401() {
  auto now = env_.scheduler.continuousNow();
  // Only a refresh that goes ahead records the time. Forced at 0 s, skipped at 30 s, forced again
  // at 61 s, since 61 ≥ 60.
  if (lastForcedRefresh && now - *lastForcedRefresh < kForcedRefreshSpacing) co_return;
  lastForcedRefresh = now;
  co_await refreshIfNeeded(true);
}

void AppState::persist(const Session& session) { sessionStore_.save(session); }

void AppState::signOut(std::string /*reason*/, bool closeWindow) {
  agent_.stop();
  vm_.stop();
  // The apps stop as on a pause; the next sign-in's start brings them back.
  if (enrollment_) stopApps(false);
  stopHostingPolling();
  sessionRefreshTask_.reset();
  stopTunnel();
  setRunState(RunState::idle);
  sessionStore_.clear();
  setSession(std::nullopt);
  // Cleared so the next sign-in starts able to refresh.
  refreshTokenRevoked = false;
  setActAsDevice(false);
  setStatus(AuthStatus::signedOut);
  pendingBrowserLogin.reset();
  setBrowserLogin({});
  if (closeWindow && minimizeToMenuBar) minimizeToMenuBar();
}

// Besides dropping the polling tasks, it empties every value they fed, so no hosting figures
// outlive the session.
void AppState::stopHostingPolling() {
  watchdogTask_.reset();
  hostingTask_.reset();
  setInstances({});
  setDomains({});
  setDanglingLocalPorts({});
  setTraffic(std::nullopt);
  setUsage(std::nullopt);
  lastTrafficFetch.reset();
}

}  // namespace tessal::app
