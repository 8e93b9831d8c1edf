/*
 * Tests for PowerAssertionManager, which holds a keep-awake assertion through an inhibitor while
 * the app is hosting and the settings and power source allow it. Each test builds the manager from
 * an Environment: settings, a scheduler, an inhibitor, a power-source callback and, optionally, a
 * change callback. It then calls setHosting and reevaluate and runs the scheduler, so that the
 * inhibitor's answer and the periodic power-source poll take effect. Results are read back through
 * held(), assertionID(), refusal() and granting(). The last test uses a real Qt scheduler and a
 * slow systemd-inhibit executable to show that granting a hold does not block the main loop.
 */
#include "Stack/power_assertion_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include "Core/qt_scheduler.h"
#include "Platform/KeepAwake/recording_inhibitor.h"
#include "Platform/KeepAwake/systemd_inhibitor.h"
#include "tests/support/app/child_programs.h"
#include "tests/support/app/fake_scheduler.h"
#include "tests/support/app/log_capture.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* keepAwake = "tessal.power.keepAwakeWhileHosting";
constexpr const char* onlyOnAC = "tessal.power.keepAwakeOnlyOnAC";

// Settings in memory that note every key read, in order.
class ReadNotingDefaults final : public UserDefaults {
 public:
  // Writes and removes succeed without reading, so `reads` records only the lookups the manager
  // makes through stored().
  Status set(const std::string& key, DefaultsValue value) override {
    values[key] = std::move(value);
    return {};
  }
  Status remove(const std::string& key) override {
    values.erase(key);
    return {};
  }
  std::map<std::string, DefaultsValue> values;
  // Mutable because stored() is const but must still record each key it is asked for.
  mutable std::vector<std::string> reads;

 private:
  std::optional<DefaultsValue> stored(const std::string& key) const override {
    reads.push_back(key);
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

class PowerAssertionTest : public ::testing::Test {
 protected:
  // Builds a manager on the fixture's members; the power-source callback counts its calls in
  // powerSourceAsked and answers with onAC.
  std::unique_ptr<PowerAssertionManager> make() {
    return std::make_unique<PowerAssertionManager>(PowerAssertionManager::Environment{
        defaults, scheduler, inhibitor, [this] {
          ++powerSourceAsked;
          return onAC;
        }});
  }
  ReadNotingDefaults defaults;
  testing::FakeScheduler scheduler;
  RecordingInhibitor inhibitor;
  bool onAC = true;
  int powerSourceAsked = 0;
};

// Each row's expected reads and power-source calls show what the manager skips. "not hosting"
// reads nothing at all. "keep-awake off" stops after the first key. "on battery too, source never
// asked" reads both keys but never calls the source, because only-on-AC is false. The rows with
// string and int64_t values show that a value that is not a bool counts as true.
TEST_F(PowerAssertionTest, HeldExactlyWhenWantedReadingOnlyWhatIsNeeded) {
  struct Row {
    const char* name;
    std::map<std::string, DefaultsValue> settings;
    bool hosting;
    bool onAC;
    bool held;
    std::vector<std::string> reads;
    int powerSourceAsked;
  };
  const std::vector<std::string> both{keepAwake, onlyOnAC};
  const Row rows[] = {
      {"fresh settings on battery", {}, true, false, false, both, 1},
      {"fresh settings on AC", {}, true, true, true, both, 1},
      {"not hosting reads nothing", {}, false, true, false, {}, 0},
      {"keep-awake off", {{keepAwake, false}}, true, true, false, {keepAwake}, 0},
      {"on battery too, source never asked", {{onlyOnAC, false}}, true, false, true, both, 0},
      {"text under keep-awake counts true", {{keepAwake, std::string("no")}, {onlyOnAC, false}}, true, false, true,
       both, 0},
      {"number 0 under only-on-AC counts true", {{onlyOnAC, int64_t{0}}}, true, false, false, both, 1},
      {"explicit true on AC", {{keepAwake, true}, {onlyOnAC, true}}, true, true, true, both, 1},
  };
  // Each row gets its own inhibitor and settings so that holds and reads start empty; only the
  // fixture's scheduler is shared.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingInhibitor fresh;
    ReadNotingDefaults settings;
    settings.values = row.settings;
    int asked = 0;
    PowerAssertionManager manager({settings, scheduler, fresh, [&] {
                                     ++asked;
                                     return row.onAC;
                                   }});
    manager.setHosting(row.hosting);
    manager.reevaluate();
    scheduler.runPending();  // the inhibitor's answer
    EXPECT_EQ(manager.held(), row.held);
    EXPECT_EQ(manager.assertionID() != 0, row.held);
    EXPECT_EQ(settings.reads, row.reads);
    EXPECT_EQ(asked, row.powerSourceAsked);
    if (row.held) {
      ASSERT_EQ(fresh.holds().size(), 1u);
      EXPECT_EQ(fresh.holds().begin()->first, manager.assertionID());
      EXPECT_EQ(fresh.holds().begin()->second, "Tessal is hosting services");
    } else {
      EXPECT_TRUE(fresh.holds().empty());
    }
  }
}

// The two reevaluate calls before the answer, and the one after it, still give taken() == 1:
// reevaluating while a grant is pending or held takes no second hold.
TEST_F(PowerAssertionTest, OneHoldWhileWantedReleasedWhenNotAndARefusalChangesNothing) {
  auto manager = make();
  manager->setHosting(true);
  manager->reevaluate();
  manager->reevaluate();
  scheduler.runPending();
  manager->reevaluate();
  EXPECT_EQ(inhibitor.taken(), 1);
  // The first ID is kept so that the hold taken after the refusal can be shown to get a new
  // assertion ID.
  uint32_t first = manager->assertionID();
  EXPECT_NE(first, 0u);

  manager->setHosting(false);
  manager->reevaluate();
  EXPECT_FALSE(manager->held());
  EXPECT_EQ(manager->assertionID(), 0u);
  EXPECT_TRUE(inhibitor.holds().empty());

  // A refused hold: not held, and the next reevaluate tries again.
  inhibitor.refuseWith("no logind");
  manager->setHosting(true);
  manager->reevaluate();
  scheduler.runPending();
  EXPECT_FALSE(manager->held());
  EXPECT_EQ(manager->assertionID(), 0u);
  // An empty refusal makes the inhibitor grant again, so the next reevaluate succeeds without any
  // change of hosting.
  inhibitor.refuseWith("");
  manager->reevaluate();
  scheduler.runPending();
  EXPECT_TRUE(manager->held());
  EXPECT_NE(manager->assertionID(), first);
  EXPECT_EQ(inhibitor.holds().size(), 1u);
}

// A refusal is kept for the page, and logged once while it stays the same,
// though every poll asks again; a new one is logged again, and a grant or
// a hold no longer wanted clears it.
TEST_F(PowerAssertionTest, ARefusalIsKeptAndLoggedOnceWhileItStays) {
  testing::LogCapture log;
  int changes = 0;
  // The fifth Environment member is the change callback; `changes` counts how often it fires.
  PowerAssertionManager manager({defaults, scheduler, inhibitor, [] { return true; }, [&] { ++changes; }});
  inhibitor.refuseWith("the desktop (portal) has no inhibitor");
  manager.setHosting(true);
  manager.reevaluate();
  scheduler.runPending();
  EXPECT_EQ(manager.refusal(), "the desktop (portal) has no inhibitor");
  EXPECT_EQ(changes, 1);
  // Ten minutes of polls retry the refused hold, yet the refusal text, the change count and the
  // log stay as they were.
  scheduler.advance(10min);
  EXPECT_EQ(manager.refusal(), "the desktop (portal) has no inhibitor");
  EXPECT_EQ(changes, 1);
  inhibitor.refuseWith("no login manager");
  scheduler.advance(10s);
  EXPECT_EQ(manager.refusal(), "no login manager");
  EXPECT_EQ(testing::LogCapture::captured(), (std::vector<std::string>{"keep-awake: the desktop (portal) has no inhibitor",
                                                                        "keep-awake: no login manager"}));

  inhibitor.refuseWith("");
  scheduler.advance(10s);
  EXPECT_TRUE(manager.held());
  EXPECT_EQ(manager.refusal(), "");

  manager.setHosting(false);
  manager.reevaluate();
  inhibitor.refuseWith("no login manager");
  manager.setHosting(true);
  manager.reevaluate();
  scheduler.runPending();
  EXPECT_EQ(manager.refusal(), "no login manager");
  manager.setHosting(false);
  manager.reevaluate();
  EXPECT_EQ(manager.refusal(), "") << "nothing is wanted";
  // Three log lines: the two above, plus "no login manager" once more, because the grant in
  // between cleared the earlier refusal.
  EXPECT_EQ(testing::LogCapture::captured().size(), 3u);
}

// The poll runs every 10 s. At 9 s the unplug has not been seen; at 10 s the hold is released. One
// more poll after plugging in takes a second hold, so taken() becomes 2.
TEST_F(PowerAssertionTest, ThePowerSourcePollFollowsUnplugAndPlugIn) {
  auto manager = make();
  manager->setHosting(true);
  manager->reevaluate();
  scheduler.runPending();
  ASSERT_TRUE(manager->held());

  onAC = false;
  scheduler.advance(9s);
  EXPECT_TRUE(manager->held());
  scheduler.advance(1s);
  EXPECT_FALSE(manager->held());
  EXPECT_TRUE(inhibitor.holds().empty());

  onAC = true;
  scheduler.advance(10s);
  EXPECT_TRUE(manager->held());
  EXPECT_EQ(inhibitor.taken(), 2);
}

TEST_F(PowerAssertionTest, ADestroyedManagerReleasesItsHoldAndIsPolledNoMore) {
  auto manager = make();
  manager->setHosting(true);
  manager->reevaluate();
  scheduler.advance(10s);
  // Two calls: one from reevaluate and one from the poll at 10 s.
  ASSERT_EQ(powerSourceAsked, 2);
  ASSERT_EQ(inhibitor.holds().size(), 1u);

  manager.reset();
  EXPECT_TRUE(inhibitor.holds().empty());
  scheduler.advance(60s);
  EXPECT_EQ(powerSourceAsked, 2);
  // No pending timers after destruction shows that the poll was cancelled, not just left to fire
  // into nothing.
  EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

// A logind that answers after 2 s: reevaluate returns at once and the main
// loop turns meanwhile; the hold counts once granted, and a release wanted
// before the answer gives the grant up (its holder ends).
TEST(PowerAssertionSlowLogindTest, TheMainLoopTurnsWhileTheHoldIsGranted) {
  struct Row {
    const char* name;
    bool releaseMeanwhile;
  } rows[] = {{"granted", false}, {"released before the answer", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir tmp;
    auto standIn = tmp.path() / "systemd-inhibit";
    // The executable writes its own pid next to itself and sleeps 2 s. It then drops the leading
    // "--" options and execs the rest, so its pid is the holder's.
    testing::writeExecutable(standIn, "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nsleep 2\n"
                                      "while [ \"${1#--}\" != \"$1\" ]; do shift; done\nexec \"$@\"\n");
    auto scheduler = QtScheduler::create();
    ASSERT_TRUE(scheduler);
    SystemdInhibitor inhibitor(standIn);
    ReadNotingDefaults defaults;
    PowerAssertionManager manager({defaults, **scheduler, inhibitor, [] { return true; }});
    manager.setHosting(true);

    QElapsedTimer clock;
    clock.start();
    manager.reevaluate();
    // Under 1000 ms although the inhibitor takes 2 s to answer: reevaluate only starts the grant.
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_TRUE(manager.granting());
    EXPECT_FALSE(manager.held());
    bool turned = false;
    // The 500 ms single-shot fires only if the event loop turns while the grant is still pending.
    QTimer::singleShot(500, [&] { turned = true; });
    if (row.releaseMeanwhile) {
      manager.setHosting(false);
      manager.reevaluate();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager.granting(); }, 10000));
    EXPECT_TRUE(turned);
    EXPECT_GE(clock.elapsed(), 2000);
    EXPECT_EQ(manager.held(), !row.releaseMeanwhile);
    // The pid file lets the test check whether the holding process is still alive once granting
    // has ended.
    pid_t holder = std::stoi(testsupport::readText(tmp.path() / "pid"));
    if (row.releaseMeanwhile) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return testing::gone(holder); }, 10000));
    } else {
      EXPECT_FALSE(testing::gone(holder));
    }
  }
}

}  // namespace
}  // namespace tessal::app
