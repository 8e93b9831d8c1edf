/*
 * Tests of the browser sign-in against a fake cloud and a fake URL opener. Each test starts a
 * sign-in, reads the state from the connect page the opener recorded, and feeds a callback URL
 * back through handleAuthCallback. They check which callbacks are taken by state, age and order,
 * and what a failed exchange or a missing browser shows. They also check what follows the exchange
 * for an existing enrolment, leftover data and the account key's fingerprint. Tests with rows
 * reset the fake cloud and build a fresh fixture for each row, so no stored session, enrolment or
 * request log carries over.
 */
#include <gtest/gtest.h>

#include <QUrlQuery>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "Stack/user_key_pinner.h"
#include "AppState/app_state.h"
#include "tests/support/app/cloud_app_state_test.h"
#include "tests/support/app/ssh_key.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Same words as the sign-in code's rejection message for a callback it does not know; the tests
// compare the exact text.
constexpr const char* kForeign = "This sign-in does not belong to this app. Start it again.";

class AppStateSignInTest : public testing::CloudAppStateTest {
 protected:
  // The state value of the last connect page opened.
  std::string openedState() {
    // The opener records every page it was asked to open, so the last entry belongs to the newest
    // sign-in.
    return QUrlQuery(f_.opener.opened.back()).queryItemValue("state").toStdString();
  }

  // extra appends further query items after the state, such as a fingerprint given as &fp=….
  static std::string callback(const std::string& state, const std::string& extra = "") {
    return "tessal://auth/callback?code=the-code&state=" + state + extra;
  }
};

TEST_F(AppStateSignInTest, StartOpensTheConnectPageWithItsItemsInOrder) {
  // A name with a space and an ampersand checks the percent-encoding: decoded back, it must still
  // arrive as one name item.
  f_.facts.hostName = [] { return std::optional<std::string>("desk & co"); };
  // A base path without a trailing slash gets one before app/connect, giving /base/app/connect.
  config_.webappURL = QUrl("https://web.cloud.localhost/base");
  auto& state = f_.make(config_);
  state.startBrowserLogin();
  ASSERT_EQ(f_.opener.opened.size(), 1u);
  const QUrl& page = f_.opener.opened[0];
  EXPECT_EQ(page.host(), "web.cloud.localhost");
  EXPECT_EQ(page.path(), "/base/app/connect");
  ASSERT_TRUE(state.pendingBrowserLogin);
  using Items = QList<std::pair<QString, QString>>;
  // queryItems keeps the order, so this checks the exact sequence in which the connect page is
  // built.
  EXPECT_EQ(QUrlQuery(page).queryItems(QUrl::FullyDecoded),
            (Items{{"challenge", QString::fromStdString(DesktopAuth::challenge(state.pendingBrowserLogin->verifier))},
                   {"state", QString::fromStdString(state.pendingBrowserLogin->state)},
                   {"client", "macapp"},
                   {"scheme", "tessal"},
                   {"name", "desk & co"}}));
  EXPECT_EQ(state.browserLogin().kind, BrowserLoginPhase::waitingForBrowser);
}

TEST_F(AppStateSignInTest, OnlyAFreshCallbackWithTheExactStateIsTaken) {
  struct Row {
    const char* name;
    std::chrono::seconds age;
    bool upperCaseState;
    bool accepted;
  } rows[] = {
      {"599 s", 599s, false, true},
      {"600 s", 600s, false, false},
      {"state in another case", 0s, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cloud_->call("POST", "/reset");
    testing::AppStateFixture f;
    auto& state = f.make(config_);
    state.startBrowserLogin();
    std::string sent = QUrlQuery(f.opener.opened.back()).queryItemValue("state").toStdString();
    if (row.upperCaseState) {
      std::transform(sent.begin(), sent.end(), sent.begin(), ::toupper);
      // Guards the row: a state with no letters would not change and would simply be accepted.
      ASSERT_NE(sent, state.pendingBrowserLogin->state);
    }
    // The clock moves between start and callback, and that gap is the age the window check sees.
    f.scheduler.advance(row.age);
    state.handleAuthCallback(callback(sent));
    if (row.accepted) {
      EXPECT_FALSE(state.pendingBrowserLogin);
      ASSERT_TRUE(QTest::qWaitFor([&] { return state.status() == AuthStatus::signedIn; }, 10000));
      EXPECT_EQ(state.session()->accessToken, "exchanged-access");
    } else {
      EXPECT_EQ(state.browserLogin(), BrowserLoginPhase::failure(kForeign));
      EXPECT_TRUE(state.pendingBrowserLogin);  // stays for the right callback
      QTest::qWait(100);
      // A rejected callback never reaches the code exchange.
      EXPECT_EQ(requestsTo("POST /auth/desktop/exchange"), 0u);
    }
  }
}

TEST_F(AppStateSignInTest, AddressesThatAreNoCallbackAreIgnored) {
  auto& state = f_.make(config_);
  state.startBrowserLogin();
  // Wrong path, wrong scheme, no code, and no address at all. None parses as a callback, so the
  // waiting sign-in is left untouched.
  for (const char* url : {"tessal://auth/other?code=c&state=s", "https://auth/callback?code=c&state=s",
                          "tessal://auth/callback?state=s", "not a url"}) {
    SCOPED_TRACE(url);
    state.handleAuthCallback(url);
    EXPECT_EQ(state.browserLogin().kind, BrowserLoginPhase::waitingForBrowser);
    EXPECT_TRUE(state.pendingBrowserLogin);
  }
}

TEST_F(AppStateSignInTest, AFailedExchangeSaysWhyAndLeavesTheUserSignedOut) {
  struct Row {
    int status;
    std::string body;
    std::string want;
  } rows[] = {
      {400, R"({"error":"invalid code"})", "The sign-in link had expired. Sign in again."},
      {502, "", "Sign-in failed (error 502)."},
      {200, "<html>", "The server's answer could not be read."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    // Queues one reply for the exchange, giving each row its own failure.
    cloud_->call("POST", "/rest-queue", {{"method", "POST"}, {"path", "/auth/desktop/exchange"},
                                         {"replies", {{{"status", row.status}, {"body", row.body}}}}});
    testing::AppStateFixture f;
    auto& state = f.make(config_);
    state.startBrowserLogin();
    state.handleAuthCallback(callback(QUrlQuery(f.opener.opened.back()).queryItemValue("state").toStdString()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.browserLogin().kind == BrowserLoginPhase::failed; }, 10000));
    EXPECT_EQ(state.browserLogin().message, row.want);
    // restore is never called here, so the status stays unknown rather than turning to signed out.
    EXPECT_EQ(state.status(), AuthStatus::unknown);
    EXPECT_EQ(state.session(), std::nullopt);
    // Runs any queued work before the store is read, so a late save would show up.
    f.scheduler.runPending();
    EXPECT_FALSE(SessionStore(f.secrets).load());
  }
}

// No browser could be opened: the sign-in says why and gives the page to
// open by hand, and that page's callback still finishes it. A retry that
// opens a browser shows the usual wait again.
TEST_F(AppStateSignInTest, WhereNoBrowserOpensTheSignInGivesTheAddressAndStillTakesItsCallback) {
  auto& state = f_.make(config_);
  // The opener reports this reason instead of opening, and the sign-in puts it into its message.
  f_.opener.failWith = "xdg-open: no method available for opening it";
  state.startBrowserLogin();
  EXPECT_EQ(state.browserLogin().kind, BrowserLoginPhase::waitingForBrowser);
  EXPECT_EQ(state.browserLogin().message,
            "No web browser could be opened (xdg-open: no method available for opening it). Open this address in a "
            "browser on this computer to sign in:");
  // The address shown is the same fully encoded page the opener was given.
  EXPECT_EQ(state.browserLogin().address, f_.opener.opened.back().toString(QUrl::FullyEncoded).toStdString());

  f_.opener.failWith.reset();
  state.startBrowserLogin();
  // A retry with a working opener shows the plain wait, with neither message nor address.
  EXPECT_EQ(state.browserLogin(), BrowserLoginPhase{BrowserLoginPhase::waitingForBrowser});

  f_.opener.failWith = "no browser";
  state.startBrowserLogin();
  // The callback of a page opened by hand is taken like any other.
  state.handleAuthCallback(callback(openedState()));
  settle([&] { return state.status() == AuthStatus::signedIn; });
  EXPECT_EQ(state.status(), AuthStatus::signedIn);
}

// Two quick starts: the first one's answer is told it was replaced (with
// the newer one still to finish, then without), and only the second is
// exchanged.
TEST_F(AppStateSignInTest, OnlyTheSecondOfTwoQuickStartsIsTaken) {
  const std::string replaced = "This answer belongs to an earlier sign-in, which a newer one replaced.";
  auto& state = f_.make(config_);
  state.startBrowserLogin();
  // This state moves to the replaced list when the second start begins.
  std::string first = openedState();
  state.startBrowserLogin();
  std::string second = openedState();
  state.handleAuthCallback(callback(first));
  // The extra sentence appears because a newer sign-in is still pending.
  EXPECT_EQ(state.browserLogin(),
            BrowserLoginPhase::failure(replaced + " Finish the sign-in in the browser tab opened last."));
  state.handleAuthCallback(callback(second));
  state.handleAuthCallback(callback(second));  // a repeat finds no pending sign-in
  settle([&] { return state.status() == AuthStatus::signedIn; });
  EXPECT_EQ(state.browserLogin(), BrowserLoginPhase::failure(kForeign));
  // Waits for the set-up after the sign-in to finish, so the late callback meets no pending
  // sign-in.
  settle([&] { return !state.enrolling(); });
  state.handleAuthCallback(callback(first));  // late, with no sign-in pending
  // With nothing pending, the replaced message comes without the second sentence.
  EXPECT_EQ(state.browserLogin(), BrowserLoginPhase::failure(replaced));
  // Only the second state ever reaches the exchange.
  EXPECT_EQ(requestsTo("POST /auth/desktop/exchange"), 1u);
}

// This computer is enrolled to another account: the enrolment and its key
// trust go, the hosting data stays; with data of an earlier set-up the main
// window is asked to clear it, without any a new enrolment starts.
TEST_F(AppStateSignInTest, AnEnrolmentOfAnotherAccountIsForgottenAndTheDataKept) {
  // Runs once with a leftover disk image and once without.
  for (bool leftoverData : {true, false}) {
    SCOPED_TRACE(leftoverData);
    cloud_->call("POST", "/reset");
    testing::AppStateFixture f;
    EnrollmentStore(f.places.places(), f.secrets)
        .save({"device-of-another", "desk", "cHJpdmF0ZQ==", "10.8.0.9", "c2VydmVy", "wg.cloud.localhost", 51820});
    ASSERT_TRUE(UserKeyPinner::pin(f.places.places(), "ssh-ed25519 AAAAother"));
    // This disk image in the app folder counts as data of an earlier set-up.
    fs::path disk = f.places.places().appFolder() / "docker-data.img";
    if (leftoverData) std::ofstream(disk) << "disk";
    auto& state = f.make(config_);
    int shown = 0;
    state.requestShowWindow = [&] { ++shown; };
    state.startBrowserLogin();
    // The fingerprint comes with the callback and is carried into the set-up that follows.
    state.handleAuthCallback(callback(QUrlQuery(f.opener.opened.back()).queryItemValue("state").toStdString(),
                                      "&fp=SHA256:abc"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          f.scheduler.runPending();
          return state.browserLogin().kind == BrowserLoginPhase::idle && !state.enrolling();
        },
        10000));
    // Forgetting the enrolment stops the agent and the VM before anything else.
    ASSERT_FALSE(f.agent->calls.empty());
    EXPECT_EQ(f.agent->calls.front(), "stop");
    ASSERT_FALSE(f.vm->calls.empty());
    EXPECT_EQ(f.vm->calls.front(), "stop");
    // In both rows the key trust goes with the enrolment.
    EXPECT_FALSE(UserKeyPinner::hasPinnedKey(f.places.places()));
    // The disk is not deleted by the sign-in; clearing it is left to the main window.
    EXPECT_EQ(fs::exists(disk), leftoverData);
    if (leftoverData) {
      EXPECT_EQ(state.enrollment(), std::nullopt);
      EXPECT_FALSE(EnrollmentStore(f.places.places(), f.secrets).load());
      // The set-up waits behind a request to clear leftovers and holds the fingerprint until they
      // are gone.
      EXPECT_EQ(state.removalRequest(), (RemovalRequest{AccountRemoval::Mode::clearLeftovers, false}));
      EXPECT_TRUE(state.leftoverDataBlocksSetup());
      EXPECT_EQ(state.pendingSetupFingerprint, "SHA256:abc");
      EXPECT_EQ(shown, 1);
      EXPECT_EQ(requestsTo("POST /devices"), 0u);
    } else {
      ASSERT_TRUE(state.enrollment());
      EXPECT_NE(state.enrollment()->deviceId, "device-of-another");
      EXPECT_EQ(state.removalRequest(), std::nullopt);
      EXPECT_EQ(shown, 0);
      // Without leftovers, a fresh device is enrolled at once under a new id.
      EXPECT_EQ(requestsTo("POST /devices"), 1u);
    }
  }
}

// An enrolment the account lists, or one the cloud cannot be asked about,
// stays with its key trust.
TEST_F(AppStateSignInTest, AnEnrolmentOfThisAccountOrAnUncheckedOneStays) {
  for (bool listFails : {false, true}) {
    SCOPED_TRACE(listFails);
    cloud_->call("POST", "/reset");
    // A failing device list leaves the enrolment unchecked, and it is kept as if it belonged to
    // the account.
    if (listFails) cloud_->call("POST", "/rest-queue", {{"method", "GET"}, {"path", "/devices"},
                                                       {"replies", {{{"status", 500}, {"body", ""}}}}});
    testing::AppStateFixture f;
    // An enrolment the account lists, per the test's premise.
    MacEnrollment mine{"device-0", "desk", "cHJpdmF0ZQ==", "10.8.0.9", "c2VydmVy", "wg.cloud.localhost", 51820};
    EnrollmentStore(f.places.places(), f.secrets).save(mine);
    ASSERT_TRUE(UserKeyPinner::pin(f.places.places(), "ssh-ed25519 AAAAmine"));
    auto& state = f.make(config_);
    state.startBrowserLogin();
    state.handleAuthCallback(callback(QUrlQuery(f.opener.opened.back()).queryItemValue("state").toStdString()));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          f.scheduler.runPending();
          return state.status() == AuthStatus::signedIn && state.browserLogin().kind == BrowserLoginPhase::idle;
        },
        10000));
    EXPECT_EQ(state.enrollment(), mine);
    EXPECT_EQ(EnrollmentStore(f.places.places(), f.secrets).load(), mine);
    EXPECT_TRUE(state.userKeyPinned());
    // A kept enrolment leaves the hosting stack running, so no stop reaches the agent.
    EXPECT_EQ(std::count(f.agent->calls.begin(), f.agent->calls.end(), "stop"), 0);  // hosting not torn down
    // No new enrolment is made either.
    EXPECT_EQ(requestsTo("POST /devices"), 0u);
  }
}

// The fingerprint the web app saw: the same one pins the account's key at
// once; another one or none leaves the key waiting for the user.
TEST_F(AppStateSignInTest, AMatchingFingerprintPinsTheAccountKeyWithoutAQuestion) {
  testsupport::TempDir keys;
  auto key = testing::makeSshKey(keys.path(), "ed25519");
  // The fake cloud returns this key as the account's key, so its fingerprint is known in advance.
  replyAccountKey(key.line);
  struct Row {
    std::string extra;
    bool pinned;
  } rows[] = {{"&fp=" + key.fingerprint, true}, {"&fp=SHA256:other", false}, {"", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.extra);
    testing::AppStateFixture f;
    auto& state = f.make(config_);
    state.startBrowserLogin();
    state.handleAuthCallback(
        callback(QUrlQuery(f.opener.opened.back()).queryItemValue("state").toStdString(), row.extra));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          f.scheduler.runPending();
          return state.status() == AuthStatus::signedIn && state.browserLogin().kind == BrowserLoginPhase::idle;
        },
        10000));
    EXPECT_EQ(state.userKeyPinned(), row.pinned);
    EXPECT_EQ(UserKeyPinner::hasPinnedKey(f.places.places()), row.pinned);
    if (row.pinned) {
      EXPECT_EQ(state.pendingUserKeyPin(), std::nullopt);
    } else {
      ASSERT_TRUE(state.pendingUserKeyPin());
      // The pending question carries the account key's own fingerprint, not the one the callback
      // sent.
      EXPECT_EQ(state.pendingUserKeyPin()->fingerprint, key.fingerprint);
    }
  }
}

}  // namespace
}  // namespace tessal::app
