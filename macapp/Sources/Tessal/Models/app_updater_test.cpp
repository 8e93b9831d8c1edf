/*
 * Tests AppUpdater against a fake cloud that answers the feed route with whatever body and status
 * serveFeed last posted, so each case sets the answer before it checks. The fixture builds one
 * updater from a feed URL, the running version "0.9.0" and build "90", the preferences file, a
 * fake scheduler whose virtual time the schedule tests move by hand, a CloudTransport and an
 * opener that only records URLs. Checks by the user go through checkNow, which expects
 * checkFinished to carry true. Automatic checks are recognised by a change to the stored
 * last-check time, and they report false. The free functions isNewerRelease and compareDotted are
 * tested directly from tables.
 */
#include "Models/app_updater.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <vector>

#include "Core/settings_file.h"
#include "tests/support/app/fake_cloud_test.h"
#include "tests/support/app/fake_places.h"
#include "tests/support/app/fake_scheduler.h"
#include "tests/support/app/recording_url_opener.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using CheckResult = AppUpdater::Result;

// Appended to the fake cloud's address to form the feed URL; it is also the route the fake is told
// to answer and part of the key its recorded GETs are looked up by.
constexpr const char* kFeedRoute = "/updates/feed.json";

class AppUpdaterTest : public testing::FakeCloudTest {
 protected:
  QUrl feedURL() const { return QUrl(QString::fromStdString(cloud_->url() + kFeedRoute)); }

  // Replaces any earlier updater. The fixture owns it, so the returned reference holds until the
  // next make or the end of the test. Every feed below is compared with the version and build
  // given here.
  AppUpdater& make(QUrl feed) {
    updater_ = std::make_unique<AppUpdater>(AppUpdater::Environment{
        std::move(feed), "0.9.0", "90", defaults_, scheduler_, transport_, opener_});
    return *updater_;
  }

  // Tells the fake cloud, through its /rest-reply control route, how to answer GETs of the feed
  // route. The table tests call it again before each row to change the answer.
  void serveFeed(const std::string& body, int status = 200) {
    cloud_->call("POST", "/rest-reply", {{"method", "GET"}, {"path", kFeedRoute}, {"status", status}, {"body", body}});
  }

  // Runs a check by the user and waits for its end.
  void checkNow(AppUpdater& updater) {
    // The spy exists before the call, so an emission during checkForUpdates itself is not missed.
    QSignalSpy finished(&updater, &AppUpdater::checkFinished);
    updater.checkForUpdates();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 10000));
    // A check started by the user reports true; advanceChecks expects false from automatic ones.
    EXPECT_TRUE(finished[0][0].toBool());
  }

  size_t feedRequests() { return recorded("GET " + std::string(kFeedRoute)).size(); }

  testing::FakePlaces places_;
  // Tests seed keys here before make. The updater is given this same object, so values it writes
  // can be read back here.
  SettingsFile defaults_{places_.places().preferencesFile()};
  testing::FakeScheduler scheduler_;
  CloudTransport transport_;
  testing::RecordingUrlOpener opener_;
  std::unique_ptr<AppUpdater> updater_;
};

TEST_F(AppUpdaterTest, NewerBuildReportsItsVersionAndOpensItsPage) {
  serveFeed(R"({"version":"1.4.0","build":"140","url":"https://tessal.localhost/download/1.4.0"})");
  AppUpdater& updater = make(feedURL());
  EXPECT_FALSE(updater.canCheckForUpdates());
  // With automatic checks off, no scheduled check can add a feed request beside the user's, which
  // keeps the count at one.
  updater.setAutomaticallyChecksForUpdates(false);
  QSignalSpy can(&updater, &AppUpdater::canCheckForUpdatesChanged);
  updater.start();
  EXPECT_TRUE(updater.canCheckForUpdates());

  QSignalSpy finished(&updater, &AppUpdater::checkFinished);
  updater.checkForUpdates();
  // A running check withdraws the permission, so the second call below starts nothing.
  EXPECT_FALSE(updater.canCheckForUpdates());
  updater.checkForUpdates();  // not beside the running one
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 10000));
  EXPECT_TRUE(finished[0][0].toBool());
  EXPECT_TRUE(updater.canCheckForUpdates());
  // Three changes: on at start, off while the check runs, and on again at its end. The refused
  // second call emitted none.
  EXPECT_EQ(can.count(), 3);

  EXPECT_EQ(updater.result(), CheckResult::newer);
  EXPECT_EQ(updater.property("result").toString(), "newer");
  EXPECT_EQ(updater.newerVersion(), "1.4.0");
  EXPECT_EQ(updater.downloadPage(), QUrl("https://tessal.localhost/download/1.4.0"));
  auto sent = recorded("GET " + std::string(kFeedRoute));
  ASSERT_EQ(sent.size(), 1u);
  // The feed is fetched without a credential, unlike the bearer requests the REST clients build.
  EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
  // A newer result only records the page; it is opened only by openDownloadPage.
  EXPECT_TRUE(opener_.opened.empty());
  updater.openDownloadPage();
  EXPECT_EQ(opener_.opened, std::vector<QUrl>{QUrl("https://tessal.localhost/download/1.4.0")});
}

TEST_F(AppUpdaterTest, FeedsThatNameNoNewerReleaseOrCannotBeRead) {
  // When the feed names a build, only builds decide: version 2.0 with build 89 is up to date
  // against build 90. Without one, versions compare part by part, so 0.10.0 is newer and 0.9
  // equals 0.9.0. A non-object, a missing key, a numeric build or a status other than 200 fails.
  struct Row {
    const char* name;
    std::string body;
    int status;
    CheckResult want;
    const char* detail;  // the newer version, or a fragment of the failure
  } rows[] = {
      {"equal build", R"({"version":"0.9.0","build":"90","url":"https://x.localhost/"})", 200, CheckResult::upToDate, ""},
      {"older build, higher version", R"({"version":"2.0","build":"89","url":"https://x.localhost/"})", 200,
       CheckResult::upToDate, ""},
      {"no build, same version", R"({"version":"0.9","url":"https://x.localhost/"})", 200, CheckResult::upToDate, ""},
      {"no build, newer version", R"({"version":"0.10.0","url":"https://x.localhost/"})", 200, CheckResult::newer,
       "0.10.0"},
      {"not JSON", "<html>maintenance</html>", 200, CheckResult::failed, "could not be read"},
      {"array", "[]", 200, CheckResult::failed, "expected object"},
      {"no version", R"({"build":"140","url":"https://x.localhost/"})", 200, CheckResult::failed, "missing key \"version\""},
      {"no page", R"({"version":"1.4.0","build":"140"})", 200, CheckResult::failed, "missing key \"url\""},
      {"numeric build", R"({"version":"1.4.0","build":140,"url":"https://x.localhost/"})", 200, CheckResult::failed,
       "\"build\""},
      {"server error", R"({"version":"1.4.0","build":"140","url":"https://x.localhost/"})", 503, CheckResult::failed,
       "HTTP status 503"},
  };
  // One updater serves every row. Each row therefore also checks that newerVersion and failure
  // keep nothing from the row before.
  AppUpdater& updater = make(feedURL());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    serveFeed(row.body, row.status);
    checkNow(updater);
    EXPECT_EQ(updater.result(), row.want);
    EXPECT_EQ(updater.newerVersion(), row.want == CheckResult::newer ? row.detail : "");
    if (row.want == CheckResult::failed) {
      // Only a fragment of the failure text is pinned, so its wording around the fragment may
      // change.
      EXPECT_TRUE(updater.failure().contains(row.detail)) << updater.failure().toStdString();
    } else {
      EXPECT_TRUE(updater.failure().isEmpty());
    }
  }
}

// Only an https page is ever opened; another is reported without a link.
TEST_F(AppUpdaterTest, APageThatIsNotHttpsIsNeverOpened) {
  AppUpdater& updater = make(feedURL());
  // Plain http, a script scheme, a local file, and https with no host. Each still yields a newer
  // result, only without a page.
  for (const char* page : {"http://tessal.localhost/download", "javascript:alert(1)", "file:///etc/passwd", "https:"}) {
    SCOPED_TRACE(page);
    serveFeed(nlohmann::json{{"version", "1.4.0"}, {"build", "140"}, {"url", page}}.dump());
    checkNow(updater);
    EXPECT_EQ(updater.result(), CheckResult::newer);
    EXPECT_TRUE(updater.downloadPage().isEmpty());
    updater.openDownloadPage();
  }
  // Not one of the four pages reached the opener, although openDownloadPage was called for each.
  EXPECT_TRUE(opener_.opened.empty());
}

TEST_F(AppUpdaterTest, AFeedUnderInvalidIsNeverAsked) {
  AppUpdater& updater = make(QUrl("https://updates.tessal.invalid/feed.json"));
  // With such a feed, start leaves checks disallowed and schedules no timer.
  updater.start();
  EXPECT_FALSE(updater.canCheckForUpdates());
  EXPECT_EQ(scheduler_.pendingTimers(), 0u);
  // A check forced by the user still finishes, fails with a message naming the host, and sends
  // nothing to the cloud.
  checkNow(updater);
  EXPECT_EQ(updater.result(), CheckResult::failed);
  EXPECT_TRUE(updater.failure().contains("updates.tessal.invalid")) << updater.failure().toStdString();
  EXPECT_TRUE(requests().empty());
}

// Builds compare as whole numbers of any length: "010" equals "10", and the 24-digit build beats
// the 23-digit one. Where a build is empty or not a number, the rows expect the versions to
// decide, as in the "dev" and "x" rows.
TEST(AppUpdaterReleaseTest, NewerByBuildElseByVersion) {
  struct Row {
    const char* currentVersion;
    const char* currentBuild;
    const char* feedVersion;
    const char* feedBuild;
    bool newer;
  } rows[] = {
      {"1.0", "9", "1.0", "10", true},  // numbers, not text
      {"1.0", "10", "1.0", "9", false},
      {"1.0", "010", "1.0", "10", false},
      {"1.0", "99999999999999999999999", "1.0", "100000000000000000000000", true},
      {"1.9", "1", "1.10", "", true},  // no feed build: versions, part by part
      {"1.10", "1", "1.9", "", false},
      {"1.4", "1", "1.4.0", "", false},
      {"1.4", "1", "1.4.1", "", true},
      {"1.4", "dev", "1.5", "3", true},
      {"1.4.0", "1", "1.4.0-beta", "x", false},  // a pre-release is below its release
      {"1.9rc", "", "1.10.0", "", true},
      {"", "", "", "", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isNewerRelease(row.currentVersion, row.currentBuild, row.feedVersion, row.feedBuild), row.newer)
        << row.currentVersion << " (" << row.currentBuild << ") vs " << row.feedVersion << " (" << row.feedBuild << ")";
  }
}

// One total order: a version compares with another by their groups' places
// in this ascending table, and equal within a group, whichever side it is
// on (so the order is antisymmetric and transitive over the table).
TEST(AppUpdaterReleaseTest, VersionsHaveOneTotalOrder) {
  const std::vector<std::vector<QString>> ascending = {
      {"alpha"},
      {"beta", "beta.0"},  // no leading number: below every numbered part
      {"", "0", "0.0", "00", "0..0"},
      {"0.9"},
      {"1-alpha"},
      {"1a"},
      {"1.0rc1", "1.0rc01"},
      {"1.0rc2"},
      {"1.0rc10"},  // the suffix's numbers by value
      {"1", "1.0", "1.0.0", "01"},
      {"1.9rc"},  // a pre-release below its release
      {"1.9"},
      {"1.10.0", "1.10"},  // numbers, not text: 10 > 9
      {"9"},
      {"10"},
      {"99999999999999999999999"},
      {"100000000000000000000000"},
  };
  // Only the sign of compareDotted's result is checked, so each side is reduced to -1, 0 or 1.
  auto sign = [](int n) { return (n > 0) - (n < 0); };
  // Every ordered pair of groups is tried, a group with itself included, so equality within a
  // group and both directions between groups are checked. For example, "1.10" (group 12) against
  // "1.9" (group 11) must come out positive.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      for (const QString& a : ascending[i]) {
        for (const QString& b : ascending[j]) {
          EXPECT_EQ(sign(compareDotted(a, b)), sign(static_cast<int>(i) - static_cast<int>(j)))
              << '"' << a.toStdString() << "\" vs \"" << b.toStdString() << '"';
        }
      }
    }
  }
}

class AppUpdaterScheduleTest : public AppUpdaterTest {
 protected:
  void SetUp() override {
    AppUpdaterTest::SetUp();
    // A skipped test sets up nothing more.
    if (IsSkipped()) return;
    // The feed names the running build, so every automatic check ends up to date and only its
    // timing is tested.
    serveFeed(R"({"version":"0.9.0","build":"90","url":"https://x.localhost/"})");
  }

  // Moves virtual time on; true when that started an automatic check (which
  // is then waited for).
  bool advanceChecks(AppUpdater& updater, std::chrono::nanoseconds d) {
    QSignalSpy finished(&updater, &AppUpdater::checkFinished);
    // A check is recognised by the last-check time it stores, not by the spy, because it may
    // finish only once the event loop runs during the wait below.
    const int64_t before = defaults_.integer(AppUpdater::kLastCheckKey);
    scheduler_.advance(d);
    if (defaults_.integer(AppUpdater::kLastCheckKey) == before) return false;
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 10000));
    // Read through value(), so a check that never finished fails the expectation instead of
    // indexing an empty spy.
    EXPECT_FALSE(finished.value(0).value(0).toBool());
    return true;
  }
};

TEST_F(AppUpdaterScheduleTest, ChecksAtStartWhenNeverCheckedThenDaily) {
  AppUpdater& updater = make(feedURL());
  // Before start, even 48 hours of virtual time start nothing.
  EXPECT_FALSE(advanceChecks(updater, 48h));  // nothing before start
  updater.start();
  // Never checked before, so a check is due at once after start.
  EXPECT_TRUE(advanceChecks(updater, 0s));
  EXPECT_FALSE(advanceChecks(updater, 24h - 1s));
  // The next check falls exactly 24 hours after the previous one, not a second earlier.
  EXPECT_TRUE(advanceChecks(updater, 1s));
  EXPECT_EQ(feedRequests(), 2u);

  // Switched off: three days pass with no request.
  updater.setAutomaticallyChecksForUpdates(false);
  EXPECT_FALSE(advanceChecks(updater, 72h));
  EXPECT_EQ(feedRequests(), 2u);
  // Back on after three days: due at once.
  updater.setAutomaticallyChecksForUpdates(true);
  EXPECT_TRUE(advanceChecks(updater, 0s));
  // A fresh SettingsFile reads the file itself, which shows the switch was saved and not merely
  // held in memory.
  EXPECT_EQ(SettingsFile(places_.places().preferencesFile()).value(AppUpdater::kAutomaticChecksKey),
            std::optional<DefaultsValue>(true));
}

TEST_F(AppUpdaterScheduleTest, ARecentCheckMovesTheNextOn) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(scheduler_.wallNow().time_since_epoch());
  // Stored as whole seconds of wall time since the epoch, one hour before now.
  ASSERT_TRUE(defaults_.set(AppUpdater::kLastCheckKey, static_cast<int64_t>((now - 1h).count())));
  AppUpdater& updater = make(feedURL());
  updater.start();
  EXPECT_FALSE(advanceChecks(updater, 0s));
  // Thirteen hours after the stored check, nothing is due yet.
  EXPECT_FALSE(advanceChecks(updater, 12h));
  checkNow(updater);  // by the user: the next automatic one is a day from it
  EXPECT_FALSE(advanceChecks(updater, 23h));
  // 23 h and then 1 h make exactly 24 h after the user's check.
  EXPECT_TRUE(advanceChecks(updater, 1h));
  // The user's check plus one automatic check.
  EXPECT_EQ(feedRequests(), 2u);
}

TEST_F(AppUpdaterScheduleTest, SwitchedOffNoCheckAtStart) {
  // Seeded before the updater exists, so the updater reads it at construction.
  ASSERT_TRUE(defaults_.set(AppUpdater::kAutomaticChecksKey, false));
  AppUpdater& updater = make(feedURL());
  EXPECT_FALSE(updater.automaticallyChecksForUpdates());
  updater.start();
  EXPECT_FALSE(advanceChecks(updater, 0s));
  EXPECT_FALSE(advanceChecks(updater, 48h));
  EXPECT_EQ(feedRequests(), 0u);
}

}  // namespace
}  // namespace tessal::app
