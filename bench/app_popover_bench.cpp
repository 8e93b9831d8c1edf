// The tray popover of the desktop app's real binary under an Xvfb of its own
// with trayer as the tray host: the time from the click on the tray icon to
// the popover's first frame. Aims: under 150 ms the first time, under 30 ms
// when it is opened again.
//
//   click: a left button press on the icon through XTEST, the clock read
//     just before the press is sent (the pointer is already on the icon,
//     which the app has drawn in the tray). A click the app never got is
//     made again, and the clock starts anew.
//   first frame: the first damage to the popover window (Damage extension)
//     after its MapNotify on the root's SubstructureNotify after which the
//     window shows its content; the first swap can reach the window as a
//     plain fill first. The click-to-map time is a counter of its own.
//   first open: a login-item launch with a stored session, so the app does
//     not open the popover by itself; the click makes the window and loads
//     its scene (one launch per iteration).
//   opened again: a signed-out launch, whose popover opens by itself once;
//     a click elsewhere closes it, and each iteration opens it with a click
//     on the icon and closes it again.
//   six apps: a first open as above, of a set-up computer whose fake cloud
//     lists six apps and this month's traffic, clicked once the app has
//     asked for them all. The app's agent, VM runner and tunnel tools are
//     scripts that end at once, so no engine starts per launch; the popover
//     also shows that hosting is down, above the apps.

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/app_under_xvfb.h"
#include "bench/run_once.h"
#include "bench/x_extensions.h"
#include "tests/support/app/hosting_home.h"
#include "tests/support/app/quiet_bundle.h"

namespace {

using namespace tessal::bench;

const char* kPopover = "Tessal Popover";
constexpr auto kOpenLimit = 10s;
// Clicks on the icon for one open, the first included.
constexpr int kClicks = 3;
constexpr std::size_t kContentColours = 16;
// A place on the screen away from the tray and the popover under it.
constexpr std::pair<int16_t, int16_t> kAway{400, 600};

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// What one open took: click to map, click to first frame.
struct Opening {
  double toMapMs = 0;
  double toFrameMs = 0;
};

// The display's watch plus the app's tray icon, the popover and the clicks.
// Every event read passes through note(), so neither the icon's docking nor
// the popover's map is missed whichever comes first.
class TrayDesk {
 public:
  explicit TrayDesk(TopLevelWatch& x) : x_(x), ext_(x.connection()) {}

  bool ready() const { return ext_.ready(); }

  // Icons, popovers and damage watches so far were an earlier launch's; a
  // new client may be given the same window ids.
  void forgetEarlierLaunches() {
    icon_.reset();
    iconDrawn_ = false;
    damages_.clear();
    docked_.clear();
    popover_.reset();
  }

  // Until the app's icon sits in the tray (reparented out of the root) and
  // the app has drawn it there: what a user sees before clicking.
  std::optional<xcb_window_t> waitForIcon(pid_t app, Clock::time_point deadline) {
    std::optional<xcb_window_t> icon;
    auto found = [&] {
      for (xcb_window_t docked : docked_) {
        if (pidOf(docked) == app) icon_ = icon = docked;
      }
      return icon.has_value();
    };
    if (!found() && !x_.waitFor(deadline, [&](const xcb_generic_event_t& event) { return note(event) && found(); })) {
      return std::nullopt;
    }
    // Its moves inside the tray's panel, for pointTo.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(x_.connection(), *icon, XCB_CW_EVENT_MASK, &mask);
    const bool shown = iconDrawn_ || x_.waitFor(deadline, [&](const xcb_generic_event_t& event) {
      note(event);
      return iconDrawn_;
    });
    return shown ? icon : std::nullopt;
  }

  // The popover window the app opened by itself, once drawn.
  std::optional<xcb_window_t> waitForPopover(Clock::time_point deadline) {
    if (!waitForDrawnPopover(deadline)) return std::nullopt;
    return popover_;
  }

  // Clicks the icon and waits for the popover's first frame. A click the
  // app never got (rarely, it sees the pointer come in and no press) is
  // made again once the popover would have shown; the times count from the
  // click that opened it.
  std::optional<Opening> open(xcb_window_t icon) {
    for (int click = 0; click < kClicks; ++click) {
      // From off the icon, so it sees the pointer come in as it would.
      ext_.fakeInput(6, 0, x_.root(), kAway.first, kAway.second);
      if (!pointTo(icon, Clock::now() + kOpenLimit)) return std::nullopt;
      popover_.reset();
      const Clock::time_point clicked = Clock::now();
      ext_.fakeInput(4, 1, x_.root());
      ext_.fakeInput(5, 1, x_.root());
      xcb_flush(x_.connection());
      if (const auto drawn = waitForDrawnPopover(clicked + kOpenLimit)) {
        return Opening{msBetween(clicked, popoverMapped_), msBetween(clicked, *drawn)};
      }
      if (popover_) return std::nullopt;  // opened, but never showed its content
    }
    return std::nullopt;
  }

  // A click away from the tray; the popover's grab takes it and closes.
  bool closeWithClickElsewhere(xcb_window_t popover) {
    ext_.click(x_.root(), kAway.first, kAway.second);
    xcb_flush(x_.connection());
    if (!x_.waitForUnmapped(popover, Clock::now() + kOpenLimit)) return false;
    // Nothing draws into it while it is unmapped: the next damage is the
    // next open's first frame.
    ext_.clearDamage(damageFor(popover));
    return true;
  }

 private:
  // Keeps track of what an event tells; true for a map or a reparent. A
  // new top-level gets a damage watch as it is made, so none of its drawing
  // is missed.
  bool note(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7f) {
      case XCB_CREATE_NOTIFY: {
        const auto& made = reinterpret_cast<const xcb_create_notify_event_t&>(event);
        if (made.parent == x_.root()) damageFor(made.window);
        return false;
      }
      case XCB_REPARENT_NOTIFY: {
        const auto& moved = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
        if (moved.event == x_.root() && moved.parent != x_.root()) docked_.push_back(moved.window);
        return true;
      }
      case XCB_MAP_NOTIFY:
        if (x_.isMapOfTitled(event, kPopover)) {
          popoverMapped_ = Clock::now();
          popover_ = reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
        }
        return true;
      default:
        // Nothing draws into a window that is not shown: the icon's first
        // damage is its drawing in the tray.
        if (const auto damage = ext_.damageOf(event); icon_ && damage && *damage == damageFor(*icon_)) {
          iconDrawn_ = true;
        }
        return false;
    }
  }

  // Until the popover is mapped and then shows its content: when that
  // damage arrived. Swaps can reach the window in parts, and the first
  // damage may be a plain fill; the content (text and logo, drawn
  // antialiased) has many colours, a fill one or two.
  std::optional<Clock::time_point> waitForDrawnPopover(Clock::time_point deadline) {
    // One mapped before this wait (the announced one) may be drawn already.
    if (popover_ && colourCount(*popover_) >= kContentColours) return Clock::now();
    std::optional<Clock::time_point> drawn;
    x_.waitFor(deadline, [&](const xcb_generic_event_t& event) {
      note(event);
      const auto damage = ext_.damageOf(event);
      if (!popover_ || !damage || *damage != damageFor(*popover_)) return false;
      const Clock::time_point at = Clock::now();
      // Cleared before looking, so a later part reports again.
      ext_.clearDamage(*damage);
      if (colourCount(*popover_) < kContentColours) return false;
      drawn = at;
      return true;
    });
    return drawn;
  }

  std::size_t colourCount(xcb_window_t window) {
    xcb_connection_t* c = x_.connection();
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> size{
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr), &std::free};
    if (!size) return 0;
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image{
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, size->width, size->height,
                                          ~0u),
                            nullptr),
        &std::free};
    if (!image || image->depth < 24) return 0;
    const auto* pixels = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image.get()));
    std::set<uint32_t> colours;
    for (int i = 0; i < xcb_get_image_data_length(image.get()) / 4; ++i) colours.insert(pixels[i] & 0xffffff);
    return colours.size();
  }

  uint32_t damageFor(xcb_window_t window) {
    auto [at, added] = damages_.try_emplace(window, 0);
    if (added) at->second = ext_.watchDamage(window);
    return at->second;
  }

  // Moves the pointer onto the window's centre once the window lies wholly
  // on the screen. The tray moves its panel after a dock (trayer shows the
  // icon first partly off the right edge), so until then a click could
  // land where the icon no longer is. A press that follows a move of the
  // panel too closely can be lost (the app sees the pointer come in, never
  // the press), so the pointer is put there again while moves were reported
  // as it was.
  bool pointTo(xcb_window_t window, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      const auto box = rootBoxOf(window);
      if (!box) return false;
      const auto [x, y, width, height] = *box;
      if (x >= 0 && y >= 0 && x + width <= screenWidth() && y + height <= screenHeight()) {
        ext_.fakeInput(6, 0, x_.root(), int16_t(x + width / 2), int16_t(y + height / 2));
        const bool on = pointerOn(window);
        if (movedMeanwhile()) continue;
        if (on) return true;
      }
      const bool moved = x_.waitFor(deadline, [&](const xcb_generic_event_t& event) {
        note(event);
        return (event.response_type & 0x7f) == XCB_CONFIGURE_NOTIFY;
      });
      if (!moved) return false;
    }
    return false;
  }

  // Reads the events already here; true when a window was moved among them.
  bool movedMeanwhile() {
    bool moved = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(x_.connection())) {
      note(*event);
      moved = moved || (event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY;
      std::free(event);
    }
    return moved;
  }

  bool pointerOn(xcb_window_t window) {
    xcb_connection_t* c = x_.connection();
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> pointer{
        xcb_query_pointer_reply(c, xcb_query_pointer(c, window), nullptr), &std::free};
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> size{
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr), &std::free};
    return pointer && size && pointer->same_screen && pointer->win_x >= 0 && pointer->win_y >= 0 &&
           pointer->win_x < size->width && pointer->win_y < size->height;
  }

  // x, y (on the root window), width, height.
  std::optional<std::array<int, 4>> rootBoxOf(xcb_window_t window) {
    xcb_connection_t* c = x_.connection();
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> size{
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr), &std::free};
    std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> at{
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, x_.root(), 0, 0), nullptr),
        &std::free};
    if (!size || !at) return std::nullopt;
    return std::array<int, 4>{at->dst_x, at->dst_y, size->width, size->height};
  }

  const xcb_screen_t& screen() const { return *xcb_setup_roots_iterator(xcb_get_setup(x_.connection())).data; }
  int screenWidth() const { return screen().width_in_pixels; }
  int screenHeight() const { return screen().height_in_pixels; }

  pid_t pidOf(xcb_window_t window) {
    xcb_connection_t* c = x_.connection();
    auto cookie = xcb_get_property(c, 0, window, pidAtom_, XCB_ATOM_CARDINAL, 0, 1);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply{xcb_get_property_reply(c, cookie, nullptr),
                                                                           &std::free};
    if (!reply || xcb_get_property_value_length(reply.get()) != 4) return -1;
    return pid_t(*static_cast<const uint32_t*>(xcb_get_property_value(reply.get())));
  }

  TopLevelWatch& x_;
  XExtensions ext_;
  xcb_atom_t pidAtom_ = x_.atom("_NET_WM_PID");
  std::map<xcb_window_t, uint32_t> damages_;
  std::vector<xcb_window_t> docked_;
  std::optional<xcb_window_t> popover_;
  Clock::time_point popoverMapped_;
  std::optional<xcb_window_t> icon_;
  bool iconDrawn_ = false;
};

TrayDesk* desk(benchmark::State& state) {
  TopLevelWatch* x = watch(state);
  if (x == nullptr) return nullptr;
  // Started once for all benchmarks and ended with the program.
  static TrayHost tray(*x);
  static TrayDesk shared(*x);
  if (!tray.ready()) {
    state.SkipWithError("trayer showed no panel");
    return nullptr;
  }
  if (!shared.ready()) {
    state.SkipWithError("the X server lacks the DAMAGE or XTEST extension");
    return nullptr;
  }
  return &shared;
}

// The stores kept in a home only, whatever the bundle.
void storeSession(const fs::path& home) { tessal::app::testing::storeSession(tessal::app::Places(home, {})); }
void storeSetUpComputer(const fs::path& home) {
  tessal::app::testing::storeSetUpComputer(tessal::app::Places(home, {}));
}

// One timed open: the iteration's time, and its click-to-map share added up.
bool timeOpen(benchmark::State& state, TrayDesk& x, xcb_window_t icon, const AppRun& app, double& toMapMsSum) {
  const auto opened = x.open(icon);
  if (!opened) {
    state.SkipWithError(("the click opened no popover: " + app.output()).c_str());
    return false;
  }
  state.SetIterationTime(opened->toFrameMs / 1000);
  toMapMsSum += opened->toMapMs;
  return true;
}

void reportMapShare(benchmark::State& state, double toMapMsSum) {
  state.counters["click_to_map_ms"] = benchmark::Counter(toMapMsSum, benchmark::Counter::kAvgIterations);
}

void BM_PopoverFirstOpen(benchmark::State& state) {
  TrayDesk* x = desk(state);
  if (x == nullptr) return;
  double toMapMs = 0;
  for (auto _ : state) {
    x->forgetEarlierLaunches();
    AppRun app({"--login-item"}, storeSession);
    const auto icon = x->waitForIcon(app.pid(), app.began() + kLaunchLimit);
    if (!icon || !app.waitForHandOff(Clock::now() + kLaunchLimit)) {
      state.SkipWithError(("no tray icon: " + app.output()).c_str());
      return;
    }
    if (!timeOpen(state, *x, *icon, app, toMapMs) || !stopCleanly(state, app)) return;
  }
  reportMapShare(state, toMapMs);
}
BENCHMARK(BM_PopoverFirstOpen)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tessal::bench::iterations(8));

void BM_PopoverOpenedAgain(benchmark::State& state) {
  TrayDesk* x = desk(state);
  if (x == nullptr) return;
  x->forgetEarlierLaunches();
  AppRun app({"--login-item"});
  const auto icon = x->waitForIcon(app.pid(), app.began() + kLaunchLimit);
  const auto popover = x->waitForPopover(app.began() + kLaunchLimit);
  if (!icon || !popover || !x->closeWithClickElsewhere(*popover)) {
    state.SkipWithError(("no announced popover to close: " + app.output()).c_str());
    return;
  }
  double toMapMs = 0;
  for (auto _ : state) {
    if (!timeOpen(state, *x, *icon, app, toMapMs)) return;
    if (!x->closeWithClickElsewhere(*popover)) {
      state.SkipWithError("a click elsewhere did not close the popover");
      return;
    }
  }
  reportMapShare(state, toMapMs);
  stopCleanly(state, app);
}
BENCHMARK(BM_PopoverOpenedAgain)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tessal::bench::iterations(30));

std::string quietApp() {
  static tessal::testsupport::TempDir dir;
  static const fs::path app = tessal::app::testing::makeQuietBundle(dir.path(), TESSAL_APP_BIN);
  return app.string();
}

void BM_PopoverFirstOpenWithSixApps(benchmark::State& state) {
  TrayDesk* x = desk(state);
  if (x == nullptr) return;
  ::setenv("TESSAL_SOURCE_DIR", TESSAL_SOURCE_TREE, 0);
  tessal::testing::FakeCloud cloud;
  if (!cloud.problem().empty()) {
    state.SkipWithError(cloud.problem().c_str());
    return;
  }
  tessal::app::testing::answerSixApps(cloud);
  auto allowanceAsks = [&] {
    const auto recorded = cloud.state();  // kept: the loop reads into it
    return std::ranges::count_if(recorded["rest"], [](const auto& request) {
      return request["path"].template get<std::string>().starts_with("/billing/usage");
    });
  };
  double toMapMs = 0;
  for (auto _ : state) {
    x->forgetEarlierLaunches();
    const auto asksBefore = allowanceAsks();
    AppRun app({"--login-item"}, storeSetUpComputer, cloud.url(), quietApp());
    const auto icon = x->waitForIcon(app.pid(), app.began() + kLaunchLimit);
    if (!icon || !app.waitForHandOff(Clock::now() + kLaunchLimit)) {
      state.SkipWithError(("no tray icon: " + app.output()).c_str());
      return;
    }
    // The allowance is asked for last, after the apps and the traffic.
    bool asked = false;
    for (const auto until = Clock::now() + kLaunchLimit; !asked && Clock::now() < until;) {
      asked = allowanceAsks() > asksBefore;
      if (!asked) std::this_thread::sleep_for(20ms);
    }
    if (!asked) {
      state.SkipWithError(("the app did not ask for the traffic: " + app.output()).c_str());
      return;
    }
    if (!timeOpen(state, *x, *icon, app, toMapMs) || !stopCleanly(state, app)) return;
  }
  reportMapShare(state, toMapMs);
}
BENCHMARK(BM_PopoverFirstOpenWithSixApps)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tessal::bench::iterations(10));

}  // namespace

BENCHMARK_MAIN();
