/*
 * Checks the tray's presentation functions and the popover's self-opening rule against fixed
 * cases. Each table row starts from the fully running snapshot that running() builds, and a lambda
 * changes only the fields the row is about. One loop then checks the tooltip, icon tint, dimming
 * and header pill for every row. The second test feeds PopoverAnnouncer sequences of auth status
 * and set-up state, and expects it to open at most once for signing out and once for the step to
 * set up.
 */
#include "AppState/menu_bar_status.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessal::app {
namespace {

// Rows put a verdict's title after "Tessal — " in the tooltip. The "not set up" row is an
// exception, showing "Setting up" even though its verdict is kOffline.
const HostingVerdict kRunning{"Everything's running", "1 template hosted on this computer.", VerdictTone::good};
const HostingVerdict kBroken{"Needs attention",
                             "Tessal lost its connection to the hosting engine, so your addresses cannot be reached.",
                             VerdictTone::bad};
const HostingVerdict kPaused{"Paused", "Your apps are paused. Resume to bring them back online.", VerdictTone::neutral};
// The detail text never appears in any expected output. Only the warning tone matters here: it
// becomes the not-set-up row's warning tint and mist pill.
const HostingVerdict kOffline{"Offline", "x", VerdictTone::warning};

// A set-up device that hosts and is fully up.
TraySnapshot running() {
  // The baseline every row departs from: signed in, hosting, serving, set up, storage ok. Its
  // expected outputs are the "running" row.
  return {.status = AuthStatus::signedIn,
          .actAsDevice = true,
          .runState = RunState::serving,
          .isSetUp = true,
          .menuBarStatus = MenuBarStatus::running,
          .storagePressure = StoragePressure::ok,
          .verdict = kRunning};
}

// Copies the baseline and applies change to the copy, so each row differs from running() only
// where its lambda writes.
template <class Change>
TraySnapshot with(Change change) {
  TraySnapshot s = running();
  change(s);
  return s;
}

// One expectation per presentation function. A tint of nullopt means the icon is drawn untinted.
struct Row {
  const char* name;
  TraySnapshot snapshot;
  std::string tooltip;
  std::optional<TrayTint> tint;
  bool dimmed;
  HeaderPillTone pill;
};

// Storage pressure adds " · storage almost full" to the tooltip only at critical. Pausing or not
// acting as a device removes any tint.
TEST(MenuBarStatusTest, LabelTintDimmingTooltipAndPillFollowTheState) {
  const std::vector<Row> rows{
      {"before the session is read", with([](auto& s) { s.status = AuthStatus::unknown; }), "Tessal — Starting",
       std::nullopt, true, HeaderPillTone::inert},
      {"signed out, even with an attention status",
       with([](auto& s) { s.status = AuthStatus::signedOut, s.menuBarStatus = MenuBarStatus::attention; }),
       "Tessal — Signed out", std::nullopt, true, HeaderPillTone::inert},
      {"signed in, not set up: the verdict's tone",
       with([](auto& s) { s.isSetUp = false, s.menuBarStatus = MenuBarStatus::starting, s.verdict = kOffline; }),
       "Tessal — Setting up", TrayTint::warning, false, HeaderPillTone::mist},
      {"running", running(), "Tessal — Everything's running", std::nullopt, false, HeaderPillTone::signal},
      {"running, storage high: no tint, no note",
       with([](auto& s) { s.storagePressure = StoragePressure::high; }), "Tessal — Everything's running",
       std::nullopt, false, HeaderPillTone::signal},
      {"running, storage critical",
       with([](auto& s) { s.storagePressure = StoragePressure::critical; }),
       "Tessal — Everything's running · storage almost full", TrayTint::warning, false, HeaderPillTone::signal},
      {"running, a forwarded port with nothing listening", with([](auto& s) { s.hasDanglingPorts = true; }),
       "Tessal — Everything's running", TrayTint::warning, false, HeaderPillTone::signal},
      {"attention", with([](auto& s) { s.menuBarStatus = MenuBarStatus::attention, s.verdict = kBroken; }),
       "Tessal — Needs attention", TrayTint::danger, false, HeaderPillTone::danger},
      {"starting", with([](auto& s) { s.menuBarStatus = MenuBarStatus::starting; }), "Tessal — Everything's running",
       TrayTint::warning, false, HeaderPillTone::signal},
      {"paused: dimmed, no tint, even when storage is critical",
       with([](auto& s) {
         // The comma operator lets one expression statement set all four fields inside the lambda.
         s.runState = RunState::paused, s.menuBarStatus = MenuBarStatus::paused,
         s.storagePressure = StoragePressure::critical, s.verdict = kPaused;
       }),
       "Tessal — Paused · storage almost full", std::nullopt, true, HeaderPillTone::inert},
      {"paused run state with another status is still dimmed",
       with([](auto& s) { s.runState = RunState::paused; }), "Tessal — Everything's running", std::nullopt, true,
       HeaderPillTone::signal},
      {"not acting as a device: dimmed and never tinted",
       with([](auto& s) { s.actAsDevice = false, s.menuBarStatus = MenuBarStatus::attention; }),
       "Tessal — Everything's running", std::nullopt, true, HeaderPillTone::signal},
  };
  for (const Row& row : rows) {
    // Labels any failing expectation with the row's name, since every row runs through the same
    // four checks.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(trayTooltip(row.snapshot), row.tooltip);
    EXPECT_EQ(iconTint(row.snapshot), row.tint);
    EXPECT_EQ(isDimmed(row.snapshot), row.dimmed);
    EXPECT_EQ(headerPillTone(row.snapshot), row.pill);
  }
}

TEST(MenuBarStatusTest, ThePopoverOpensByItselfOnceForSignedOutAndOnceForANewlySetUpComputer) {
  // Constructed with false: the computer was not set up at launch, so a later step to set up
  // counts.
  PopoverAnnouncer fresh(false);
  // An unread session never opens the popover.
  EXPECT_FALSE(fresh.shouldOpen(AuthStatus::unknown, false));
  // The first signed-out report opens it, and repeats of that report do not.
  EXPECT_TRUE(fresh.shouldOpen(AuthStatus::signedOut, false));
  EXPECT_FALSE(fresh.shouldOpen(AuthStatus::signedOut, false));
  EXPECT_FALSE(fresh.shouldOpen(AuthStatus::signedIn, false));
  EXPECT_FALSE(fresh.shouldOpen(AuthStatus::signedOut, false));  // signed out again: not a second time
  EXPECT_FALSE(fresh.shouldOpen(AuthStatus::signedIn, false));
  // The set-up state goes from false to true while signed in, which is the one step that opens it.
  EXPECT_TRUE(fresh.shouldOpen(AuthStatus::signedIn, true));  // set up while running
  EXPECT_FALSE(fresh.shouldOpen(AuthStatus::signedIn, true));
  EXPECT_FALSE(fresh.shouldOpen(AuthStatus::signedIn, false));
  EXPECT_FALSE(fresh.shouldOpen(AuthStatus::signedIn, true));  // set up a second time: once only

  // Already set up at launch, so no step to set up is ever seen and nothing opens.
  PopoverAnnouncer setUpAtLaunch(true);
  EXPECT_FALSE(setUpAtLaunch.shouldOpen(AuthStatus::unknown, true));
  EXPECT_FALSE(setUpAtLaunch.shouldOpen(AuthStatus::signedIn, true));

  // The signed-out announcement does not take the set-up state in: the
  // next change still sees the step from not set up to set up.
  PopoverAnnouncer seenSetUp(false);
  EXPECT_FALSE(seenSetUp.shouldOpen(AuthStatus::signedIn, false));
  // A sign-out that was never announced opens the popover, even though the set-up flag is already
  // true.
  EXPECT_TRUE(seenSetUp.shouldOpen(AuthStatus::signedOut, true));
  EXPECT_TRUE(seenSetUp.shouldOpen(AuthStatus::signedIn, true));
}

}  // namespace
}  // namespace tessal::app
