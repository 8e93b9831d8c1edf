/*
 * Tests of the session life against a fake cloud. Each test builds an AppState from the fixture,
 * stores a session or leaves none, calls restore, and waits with settle or qWaitFor until the
 * state settles. The fake cloud's request log shows which refreshes and profile reads took place.
 * It is read through requests and requestsTo as "METHOD path" strings. The fixture's scheduler is
 * advanced by hand to move the clocks the session code reads.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <chrono>

#include "AppState/app_state.h"
#include "tests/support/app/cloud_app_state_test.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using testing::AppStateFixture;

class AppStateSessionTest : public testing::CloudAppStateTest {};

TEST_F(AppStateSessionTest, NoStoredSessionMakesNoRequest) {
  auto& state = f_.make(config_);
  state.restore();
  settle([&] { return state.status() != AuthStatus::unknown; });
  EXPECT_EQ(state.status(), AuthStatus::signedOut);
  // Gives any stray request time to reach the fake cloud before the log is checked as empty.
  QTest::qWait(100);
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

// With 240 s left, under the 300 s margin, restore refreshes before the profile read. With 600 s
// left it only reads the profile.
TEST_F(AppStateSessionTest, RestoreRefreshesOnlyWhenLessThanFiveMinutesRemain) {
  struct Row {
    std::chrono::seconds expiresIn;
    std::vector<std::string> want;
  } rows[] = {
      // The second profile read is the session loop's first round, which runs at once.
      {240s, {"POST /auth/v1/token", "GET /auth/profile", "GET /auth/profile"}},
      {600s, {"GET /auth/profile", "GET /auth/profile"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expiresIn.count());
    // Each row clears the fake cloud's log and gets its own fixture, so no row sees another's
    // requests or stored session.
    cloud_->call("POST", "/reset");
    AppStateFixture f;
    Session s{"old-access", "old-refresh", f.scheduler.wallNow() + row.expiresIn, {"user-1", std::nullopt}};
    SessionStore(f.secrets).save(s);
    auto& state = f.make(config_);
    state.restore();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          // Pending scheduler work is run on each poll, so the off-thread load and the session
          // loop can move on.
          f.scheduler.runPending();
          return requests().size() >= row.want.size() && state.status() == AuthStatus::signedIn;
        },
        10000))
        << ::testing::PrintToString(requests());
    QTest::qWait(100);
    f.scheduler.runPending();
    EXPECT_EQ(requests(), row.want);
    // refreshed-access is the token the fake cloud hands out on refresh.
    EXPECT_EQ(state.session()->accessToken, row.expiresIn == 240s ? "refreshed-access" : "old-access");
  }
}

TEST_F(AppStateSessionTest, RevokedRefreshTokenKeepsTheUserSignedInAndStopsAsking) {
  // Every token request is answered 400 invalid_grant, which the refresh reads as a revoked
  // refresh token.
  cloud_->call("POST", "/rest-reply",
              {{"method", "POST"}, {"path", "/auth/v1/token"}, {"status", 400},
               {"body", R"({"error":"invalid_grant","error_description":"revoked"})"}});
  // 100 s left is under the margin, so restore refreshes at once and meets the revocation.
  storeSession(100s);
  auto& state = f_.make(config_);
  state.restore();
  settle([&] { return state.sessionExpired(); });
  EXPECT_EQ(state.status(), AuthStatus::signedIn);
  size_t seen = requests().size();
  // Three loop periods pass. With the revoked flag set, neither a refresh nor a profile read asks
  // the cloud again.
  for (int i = 0; i < 3; ++i) {
    f_.scheduler.advance(240s);
    QTest::qWait(50);
  }
  EXPECT_EQ(requests().size(), seen);
  EXPECT_EQ(state.status(), AuthStatus::signedIn);
}

TEST_F(AppStateSessionTest, SignOutClearsTheSessionButKeepsTheEnrolment) {
  storeSession(3600s);
  auto& state = f_.make(config_);
  state.restore();
  settle([&] { return state.status() == AuthStatus::signedIn; });
  bool closed = false;
  // Set after restore, so it records only the close that the sign-out asks for.
  state.minimizeToMenuBar = [&] { closed = true; };
  state.signOut("test", true);
  EXPECT_EQ(state.status(), AuthStatus::signedOut);
  EXPECT_EQ(state.session(), std::nullopt);
  EXPECT_FALSE(state.actAsDevice());
  EXPECT_TRUE(closed);
  EXPECT_EQ(f_.agent->calls, std::vector<std::string>{"stop"});
  EXPECT_EQ(f_.vm->calls, std::vector<std::string>{"stop"});
  // The stored session must be gone too, or a restart would sign back in.
  settle([&] { return !SessionStore(f_.secrets).load().has_value(); });
}

TEST_F(AppStateSessionTest, ConcurrentCallersShareOneRefresh) {
  storeSession(3600s);
  auto& state = f_.make(config_);
  state.restore();
  settle([&] { return state.status() == AuthStatus::signedIn; });
  // Both calls force a refresh. The second finds the first's refresh in flight and awaits it
  // instead of sending its own token request.
  auto first = state.refreshIfNeeded(true);
  auto second = state.refreshIfNeeded(true);
  EXPECT_FALSE(second.done());  // waits for the refresh the first started
  settle([&] { return first.done() && second.done(); });
  EXPECT_EQ(requestsTo("POST /auth/v1/token"), 1u);
  EXPECT_EQ(state.session()->accessToken, "refreshed-access");
}

TEST_F(AppStateSessionTest, ForcedRefreshesAfter401AreSixtySecondsApart) {
  storeSession(3600s);
  auto& state = f_.make(config_);
  state.restore();
  settle([&] { return state.status() == AuthStatus::signedIn; });
  struct Row {
    std::chrono::seconds after;  // since the previous 401
    size_t refreshes;            // token requests so far
  } rows[] = {{0s, 1}, {30s, 1}, {31s, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.after.count());
    f_.scheduler.advance(row.after);
    auto forced = state.forceRefreshAfter401();
    settle([&] { return forced.done(); });
    EXPECT_EQ(requestsTo("POST /auth/v1/token"), row.refreshes);
  }
}

}  // namespace
}  // namespace tessal::app
