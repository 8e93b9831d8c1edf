/*
 * Tests how AppState restores, refreshes and drops a stored session against the fake cloud, with a
 * virtual scheduler for its timers. Requests are read back from the cloud's recorded REST log as
 * "METHOD path", with the query removed. settle spins the real event loop, where the cloud's
 * answers arrive, and runs the virtual clock's due tasks on each pass, so both move forward until
 * the condition holds or 10 s pass.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <chrono>

#include "app_state.h"
#include "tests/support/app/app_state_fixture.h"
#include "tests/support/app/fake_cloud_test.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using testing::AppStateFixture;

class AppStateSessionTest : public testing::FakeCloudTest {
 protected:
  void storeSession(std::chrono::seconds expiresIn) {
    // Saved before make(), so restore() finds it; the expiry is counted from the virtual wall
    // clock, not the real one.
    Session s{"old-access", "old-refresh", f_.scheduler.wallNow() + expiresIn, {"user-1", std::nullopt}};
    SessionStore(f_.secrets).save(s);
  }

  // The paths of the cloud's requests so far.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    auto state = cloud_->state();
    for (const auto& r : state["rest"]) {
      auto path = r["path"].get<std::string>();
      // The query string is cut off: "GET /auth/profile?x=1" is recorded as "GET /auth/profile".
      out.push_back(r["method"].get<std::string>() + " " + path.substr(0, path.find('?')));
    }
    return out;
  }

  // Turns the real loop (the cloud's answers) and the virtual one together.
  void settle(const std::function<bool()>& done) {
    bool ok = QTest::qWaitFor(
        [&] {
          f_.scheduler.runPending();
          return done();
        },
        10000);
    ASSERT_TRUE(ok);
  }

  AppStateFixture f_;
};

TEST_F(AppStateSessionTest, NoStoredSessionMakesNoRequest) {
  auto& state = f_.make(config_);
  state.restore();
  settle([&] { return state.status() != AuthStatus::unknown; });
  EXPECT_EQ(state.status(), AuthStatus::signedOut);
  QTest::qWait(100);
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

TEST_F(AppStateSessionTest, RestoreRefreshesOnlyWhenLessThanFiveMinutesRemain) {
  struct Row {
    std::chrono::seconds expiresIn;
    std::vector<std::string> want;
  } rows[] = {
      // The second profile read is the session loop's first round, which runs at once.
      {240s, {"POST /auth/v1/token", "GET /auth/profile", "GET /auth/profile"}},
      {600s, {"GET /auth/profile", "GET /auth/profile"}},
  };
  // Each row resets the cloud's log and uses a fresh fixture, so counts start from zero. 240 s
  // left is under five minutes and refreshes first; 600 s does not.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expiresIn.count());
    cloud_->call("POST", "/reset");
    AppStateFixture f;
    Session s{"old-access", "old-refresh", f.scheduler.wallNow() + row.expiresIn, {"user-1", std::nullopt}};
    SessionStore(f.secrets).save(s);
    auto& state = f.make(config_);
    state.restore();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          f.scheduler.runPending();
          return requests().size() >= row.want.size() && state.status() == AuthStatus::signedIn;
        },
        10000))
        << ::testing::PrintToString(requests());
    // A short wait and one more pass let any extra request show up before the exact comparison.
    QTest::qWait(100);
    f.scheduler.runPending();
    EXPECT_EQ(requests(), row.want);
    EXPECT_EQ(state.session()->accessToken, row.expiresIn == 240s ? "refreshed-access" : "old-access");
  }
}

TEST_F(AppStateSessionTest, RevokedRefreshTokenKeepsTheUserSignedInAndStopsAsking) {
  // The cloud answers every token refresh with invalid_grant, so the 100 s session cannot be
  // renewed.
  cloud_->call("POST", "/rest-reply",
              {{"method", "POST"}, {"path", "/auth/v1/token"}, {"status", 400},
               {"body", R"({"error":"invalid_grant","error_description":"revoked"})"}});
  storeSession(100s);
  auto& state = f_.make(config_);
  state.restore();
  settle([&] { return state.sessionExpired(); });
  EXPECT_EQ(state.status(), AuthStatus::signedIn);
  size_t seen = requests().size();
  // Three 240 s steps go well past the expiry; an unchanged request count shows that the session
  // loop has stopped asking.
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
  // With true as the second argument, sign-out is expected to call minimizeToMenuBar, which is
  // recorded here.
  state.minimizeToMenuBar = [&] { closed = true; };
  state.signOut("test", true);
  EXPECT_EQ(state.status(), AuthStatus::signedOut);
  EXPECT_EQ(state.session(), std::nullopt);
  EXPECT_FALSE(state.actAsDevice());
  EXPECT_TRUE(closed);
  EXPECT_EQ(f_.agent->calls, std::vector<std::string>{"stop"});
  EXPECT_EQ(f_.vm->calls, std::vector<std::string>{"stop"});
  // The stored session may be removed after signOut returns, so the test waits for the store to
  // read empty.
  settle([&] { return !SessionStore(f_.secrets).load().has_value(); });
}

}  // namespace
}  // namespace tessal::app
