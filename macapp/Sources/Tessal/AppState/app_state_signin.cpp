// The browser sign-in: the connect page with a PKCE challenge, the callback
// the browser hands back, the code exchange, and the step that follows it
// (the existing enrolment checked, a new enrolment, or leftover data to
// clear first).

#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <chrono>

#include "Auth/desktop_auth_client.h"
#include "Platform/mac_info.h"
#include "AppState/app_state.h"

namespace tessal::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kCallbackWindow = 600s;
constexpr const char* kForeignCallback = "This sign-in does not belong to this app. Start it again.";
constexpr const char* kReplacedCallback = "This answer belongs to an earlier sign-in, which a newer one replaced.";
constexpr const char* kFinishNewer = " Finish the sign-in in the browser tab opened last.";
// Enough for every click a hurried user makes; the oldest goes first.
constexpr size_t kReplacedKept = 8;
// Without a random source no verifier or state can be made, and a
// predictable one would let another party finish the sign-in.
constexpr const char* kNoRandomSource = "The sign-in could not start. Try again.";

// "<webapp>/app/connect?challenge=…&state=…&client=macapp&scheme=tessal&name=…";
// the web app's own address when that cannot be put together.
QUrl connectPage(const QUrl& webapp, const DesktopAuth::Pending& pending, const std::string& hostName) {
  QUrl page = webapp;
  QString path = page.path();
  if (!path.endsWith('/')) path += '/';
  page.setPath(path + "app/connect");
  const std::pair<const char*, std::string> items[] = {
      {"challenge", DesktopAuth::challenge(pending.verifier)},
      {"state", pending.state},
      {"client", "macapp"},
      {"scheme", "tessal"},
      {"name", hostName},
  };
  QByteArray query;
  for (const auto& [name, value] : items) {
    if (!query.isEmpty()) query += '&';
    query += QByteArray(name) + '=' + QByteArray::fromStdString(value).toPercentEncoding();
  }
  page.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
  return page.isValid() ? page : webapp;
}

}  // namespace

void AppState::startBrowserLogin() {
  setErrorMessage(std::nullopt);
  auto verifier = DesktopAuth::makeVerifier();
  auto state = DesktopAuth::makeState();
  if (!verifier || !state) {
    pendingBrowserLogin.reset();
    setBrowserLogin(BrowserLoginPhase::failure(kNoRandomSource));
    return;
  }
  if (pendingBrowserLogin) {
    replacedBrowserLogins.push_back(pendingBrowserLogin->state);
    if (replacedBrowserLogins.size() > kReplacedKept) replacedBrowserLogins.erase(replacedBrowserLogins.begin());
  }
  pendingBrowserLogin = DesktopAuth::Pending{*verifier, *state, env_.scheduler.wallNow()};
  setBrowserLogin({BrowserLoginPhase::waitingForBrowser});
  const QUrl page = connectPage(config_.webappURL, *pendingBrowserLogin, MacInfo::current(env_.facts).hostName);
  // Where no browser opens, the sign-in still waits for its callback: the
  // page opened by hand finishes it.
  env_.urlOpener.open(page, [self = QPointer<AppState>(this), page, started = *state](const QString& why) {
    if (!self || !self->pendingBrowserLogin || self->pendingBrowserLogin->state != started) return;
    if (self->browserLogin().kind != BrowserLoginPhase::waitingForBrowser) return;
    self->setBrowserLogin({BrowserLoginPhase::waitingForBrowser, noBrowserText(why, " to sign in"),
                           page.toString(QUrl::FullyEncoded).toStdString()});
  });
}

void AppState::handleAuthCallback(std::string_view url) {
  auto callback = DesktopAuth::parseCallback(url);
  if (!callback) return;
  bool accepted = pendingBrowserLogin &&
                  env_.scheduler.wallNow() - pendingBrowserLogin->startedAt < kCallbackWindow &&
                  callback->state == pendingBrowserLogin->state;
  if (!accepted) {
    // The pending sign-in, if any, stays: its answer is still taken.
    if (std::ranges::find(replacedBrowserLogins, callback->state) != replacedBrowserLogins.end()) {
      setBrowserLogin(
          BrowserLoginPhase::failure(std::string(kReplacedCallback) + (pendingBrowserLogin ? kFinishNewer : "")));
    } else {
      setBrowserLogin(BrowserLoginPhase::failure(kForeignCallback));
    }
    return;
  }
  auto pending = std::move(*pendingBrowserLogin);
  pendingBrowserLogin.reset();
  completeBrowserLogin(std::move(*callback), std::move(pending));
}

Task<void> AppState::completeBrowserLogin(DesktopAuth::Callback callback, DesktopAuth::Pending pending) {
  Cancel alive = scope_.token();
  setBrowserLogin({BrowserLoginPhase::exchanging});
  DesktopAuthClient client(config_, env_.transport);
  auto exchanged = co_await client.exchange(callback.code, pending.verifier);
  if (alive.cancelled()) co_return;
  if (!exchanged) {
    setBrowserLogin(BrowserLoginPhase::failure(exchanged.error().description().toStdString()));
    co_return;
  }
  persist(*exchanged);
  setSession(*exchanged);
  setStatus(AuthStatus::signedIn);
  setSessionExpired(false);
  refreshTokenRevoked = false;
  startSessionRefresh();
  co_await fetchProfile();
  if (alive.cancelled()) co_return;
  setBrowserLogin({BrowserLoginPhase::settingUp});

  if (enrollment_) {
    bool belongs = co_await deviceBelongsToSession(enrollment_->deviceId);
    if (alive.cancelled()) co_return;
    if (!belongs) forgetEnrollmentKeepingData();
  }
  if (enrollment_) {
    maybeAutostartAgent();
    if (!userKeyPinned_) co_await autoPinUserKey(callback.fingerprint);
    if (alive.cancelled()) co_return;
    setBrowserLogin({});
    co_return;
  }
  if (!updateLeftoverDataBlock()) {
    co_await enrollMac(callback.fingerprint);
    if (alive.cancelled()) co_return;
    setBrowserLogin({});
    co_return;
  }
  // Data of an earlier set-up: the main window offers to clear it, and the
  // enrolment resumes with this fingerprint once it is gone.
  pendingSetupFingerprint = callback.fingerprint;
  setRemovalRequest(RemovalRequest{AccountRemoval::Mode::clearLeftovers, false});
  setBrowserLogin({});
  if (requestShowWindow) requestShowWindow();
}

}  // namespace tessal::app
