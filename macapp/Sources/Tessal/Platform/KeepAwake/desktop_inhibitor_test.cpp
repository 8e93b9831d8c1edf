#include "Platform/KeepAwake/desktop_inhibitor.h"

#include <gtest/gtest.h>

#include <QTest>

#include "tests/support/app/keep_awake_rig.h"

namespace tessal::app {
namespace {

using testing::KeepAwakeRig;

constexpr const char* why = "Tessal is hosting services";

bool waitFor(const std::function<bool()>& done) {
  return QTest::qWaitFor(done, static_cast<int>(testsupport::scaled(std::chrono::seconds(10)).count()));
}

// The first inhibitor that grants the hold takes it, and only that one is
// released: the portal's request closed, GNOME's and PowerManagement's
// cookie given back. The portal grants only through its request's
// Response; one that refuses, or fails in its Response, lets the next one
// be asked.
TEST(DesktopInhibitorTest, TheFirstThatGrantsHoldsItAndIsReleasedThere) {
  using Answer = KeepAwakeRig::Answer;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Answer>> up;
    std::string heldBy;  // empty: the hold fails
    std::map<std::string, QStringList> calls;  // the lines granted, with "<handle>" for the portal's request
    std::string error;  // when it fails
  } rows[] = {
      {"all three answer", {{"portal", Answer::grant}, {"gnome", Answer::grant}, {"pm", Answer::grant}},
       "the desktop (portal)",
       {{"portal", {"portal Inhibit flags=12 reason=Tessal is hosting services handle=<handle>", "portal Close <handle>"}},
        {"gnome", {}}, {"pm", {}}}},
      {"GNOME without a portal", {{"gnome", Answer::grant}, {"pm", Answer::grant}}, "the desktop (GNOME session)",
       {{"gnome", {"gnome Inhibit app=Tessal flags=12 reason=Tessal is hosting services cookie=1", "gnome Uninhibit 1"}},
        {"pm", {}}}},
      {"PowerManagement alone", {{"pm", Answer::grant}}, "the desktop (PowerManagement)",
       {{"pm", {"pm Inhibit app=Tessal reason=Tessal is hosting services cookie=1", "pm UnInhibit 1"}}}},
      {"a portal that refuses", {{"portal", Answer::refuse}, {"pm", Answer::grant}}, "the desktop (PowerManagement)",
       {{"portal", {"portal Inhibit refused"}},
        {"pm", {"pm Inhibit app=Tessal reason=Tessal is hosting services cookie=1", "pm UnInhibit 1"}}}},
      {"a portal that fails in its Response", {{"portal", Answer::failInResponse}, {"pm", Answer::grant}},
       "the desktop (PowerManagement)",
       {{"portal", {"portal Inhibit flags=12 reason=Tessal is hosting services handle=<handle> failed"}},
        {"pm", {"pm Inhibit app=Tessal reason=Tessal is hosting services cookie=1", "pm UnInhibit 1"}}}},
      {"only a portal that refuses", {{"portal", Answer::refuse}}, "", {{"portal", {"portal Inhibit refused"}}},
       "the desktop (portal) refused (inhibiting is not allowed here)"},
      {"every one fails", {{"portal", Answer::failInResponse}, {"gnome", Answer::refuse}}, "", {},
       "the desktop (portal) refused, the desktop (GNOME session) refused (inhibiting is not allowed here)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeepAwakeRig rig;
    ASSERT_TRUE(rig.startBus());
    for (const auto& [way, answer] : row.up) ASSERT_TRUE(rig.start(way, answer));
    {
      DesktopInhibitor inhibitor(rig.connect("app"));
      EXPECT_TRUE(inhibitor.keepsAwake());
      auto id = inhibitor.hold(why);
      if (row.heldBy.empty()) {
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().message(), row.error);
      } else {
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_EQ(inhibitor.heldBy(*id), row.heldBy);
        inhibitor.release(*id);
        EXPECT_EQ(inhibitor.heldBy(*id), "");
        inhibitor.release(*id);  // a second release sends nothing
      }
      for (const auto& [way, expected] : row.calls) {
        SCOPED_TRACE(way);
        ASSERT_TRUE(waitFor([&] { return rig.calls(way).size() >= expected.size(); }));
        auto calls = rig.calls(way);
        QString handle;
        if (!calls.isEmpty() && calls[0].contains("handle=")) {
          handle = calls[0].section("handle=", 1).section(' ', 0, 0);
          EXPECT_TRUE(handle.startsWith("/org/freedesktop/portal/desktop/request/")) << handle.toStdString();
        }
        QStringList want = expected;
        want.replaceInStrings("<handle>", handle);
        EXPECT_EQ(calls, want);
      }
    }
    rig.disconnect();
  }
}

// Without a session bus, or with none of the three on it, nothing here can
// hold, and a hold says why.
TEST(DesktopInhibitorTest, WithoutADesktopOnTheBusNothingCanHold) {
  DesktopInhibitor noBus(QDBusConnection("no-such-connection"));
  EXPECT_FALSE(noBus.keepsAwake());
  auto id = noBus.hold(why);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "no session bus");

  KeepAwakeRig rig;
  ASSERT_TRUE(rig.startBus());
  DesktopInhibitor empty(rig.connect("app"));
  EXPECT_FALSE(empty.keepsAwake());
  ASSERT_FALSE(empty.hold(why));

  // A desktop that comes later is seen, and one that goes is too.
  int changes = 0;
  empty.setOnChange([&] { ++changes; });
  ASSERT_TRUE(rig.start("gnome"));
  ASSERT_TRUE(waitFor([&] { return empty.keepsAwake(); }));
  EXPECT_EQ(changes, 1);
  rig.stop("gnome");
  ASSERT_TRUE(waitFor([&] { return !empty.keepsAwake(); }));
  EXPECT_EQ(changes, 2);
}

// A holder that leaves the bus takes its hold with it: the hold is
// forgotten and the change reported, and the successor under its name
// grants the next hold afresh.
TEST(DesktopInhibitorTest, AHolderThatLeavesTheBusIsForgottenAndReported) {
  KeepAwakeRig rig;
  ASSERT_TRUE(rig.startBus());
  ASSERT_TRUE(rig.start("portal"));
  DesktopInhibitor inhibitor(rig.connect("app"));
  int changes = 0;
  inhibitor.setOnChange([&] { ++changes; });
  auto id = inhibitor.hold(why);
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(inhibitor.heldBy(*id), "the desktop (portal)");

  // Its name and its connection leave in two signals: the hold goes with the second.
  rig.stop("portal");
  ASSERT_TRUE(waitFor([&] { return inhibitor.heldBy(*id).empty(); }));
  EXPECT_EQ(changes, 2) << "the name's leave, then the hold's";
  EXPECT_FALSE(inhibitor.keepsAwake());

  ASSERT_TRUE(rig.start("portal"));
  ASSERT_TRUE(waitFor([&] { return inhibitor.keepsAwake(); }));
  inhibitor.release(*id);
  auto again = inhibitor.hold(why);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(inhibitor.heldBy(*again), "the desktop (portal)");
  ASSERT_TRUE(waitFor([&] { return rig.calls("portal").size() == 1; }));
  EXPECT_TRUE(rig.calls("portal")[0].startsWith("portal Inhibit flags=12")) << "the old release never reached it";
}

// The real portal in front of a backend: the hold reaches the backend with
// the portal's request, Close on that request ends it there; a portal that
// ends while it holds takes the hold with it.
TEST(DesktopInhibitorTest, TheRealPortalPassesTheHoldAndItsReleaseToItsBackend) {
  KeepAwakeRig rig;
  ASSERT_TRUE(rig.startBus());
  ASSERT_TRUE(rig.start("portal-backend"));
  ASSERT_TRUE(rig.startRealPortal());
  DesktopInhibitor inhibitor(rig.connect("app"));
  int changes = 0;
  inhibitor.setOnChange([&] { ++changes; });
  auto id = inhibitor.hold(why);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(inhibitor.heldBy(*id), "the desktop (portal)");
  ASSERT_TRUE(waitFor([&] { return rig.calls("portal-backend").size() == 1; }));
  const auto handle = rig.calls("portal-backend")[0].section("handle=", 1);
  EXPECT_EQ(rig.calls("portal-backend")[0],
            "portal-backend Inhibit flags=12 reason=Tessal is hosting services handle=" + handle);
  inhibitor.release(*id);
  ASSERT_TRUE(waitFor([&] { return rig.calls("portal-backend").size() == 2; }));
  EXPECT_EQ(rig.calls("portal-backend")[1], "portal-backend Close " + handle);

  auto again = inhibitor.hold(why);
  ASSERT_TRUE(again) << again.error().message();
  rig.stop("portal");
  ASSERT_TRUE(waitFor([&] { return changes > 0 && inhibitor.heldBy(*again).empty(); }));
}

// The real portal whose backend refuses reports that in the request's
// Response, after it answered with the request: PowerManagement behind it
// then holds. A portal with no backend for Inhibit has no Inhibit at all.
TEST(DesktopInhibitorTest, TheRealPortalsRefusalLetsTheNextOneHold) {
  const struct {
    const char* name;
    bool backend;
    std::string result;  // what holds, or the error
  } rows[] = {
      {"a backend that refuses, PowerManagement behind it", true, "the desktop (PowerManagement)"},
      {"no backend for Inhibit, nothing behind it", false, "the desktop (portal) has no inhibitor"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeepAwakeRig rig;
    ASSERT_TRUE(rig.startBus());
    if (row.backend) {
      ASSERT_TRUE(rig.start("portal-backend", KeepAwakeRig::Answer::refuse));
      ASSERT_TRUE(rig.start("pm"));
    }
    ASSERT_TRUE(rig.startRealPortal(row.backend));
    {
      DesktopInhibitor inhibitor(rig.connect("app"));
      auto id = inhibitor.hold(why);
      EXPECT_EQ(id ? inhibitor.heldBy(*id) : id.error().message(), row.result);
      if (row.backend) {
        EXPECT_EQ(rig.calls("portal-backend"), QStringList{"portal-backend Inhibit refused"});
      }
    }
    rig.disconnect();
  }
}


// The real portal in front of a busy backend answers the app's call late:
// the app gives up on the request and closes it. That Close comes before
// the portal has the request, so the portal grants it afterwards, and the
// app gives that late grant back: the backend's hold ends at once, not when
// the app leaves the bus.
TEST(DesktopInhibitorTest, AGrantThatComesAfterTheAppGaveUpIsGivenBack) {
  KeepAwakeRig rig;
  ASSERT_TRUE(rig.startBus());
  ASSERT_TRUE(rig.start("portal-backend"));
  ASSERT_TRUE(rig.startRealPortal());
  DesktopInhibitor inhibitor(rig.connect("app"), testsupport::scaled(std::chrono::milliseconds(500)));
  rig.freeze("portal-backend");
  auto id = inhibitor.hold(why);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "the desktop (portal) did not answer");

  rig.thaw("portal-backend");
  ASSERT_TRUE(waitFor([&] { return !rig.calls("portal-backend").isEmpty(); }));
  const auto handle = rig.calls("portal-backend")[0].section("handle=", 1);
  EXPECT_TRUE(waitFor([&] { return rig.calls("portal-backend").contains("portal-backend Close " + handle); }))
      << rig.calls("portal-backend").join(", ").toStdString();
  EXPECT_TRUE(rig.allReleased("portal-backend"));
}

}  // namespace
}  // namespace tessal::app
