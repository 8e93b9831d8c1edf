// The main window of the desktop app's real binary under an Xvfb of its own,
// for an enrolled, signed-in computer in easy mode whose agent and VM runner
// are silent scripts (no engine, nothing polled beyond the app's own loops).
//
//   sidebar click to frame: the pointer rests on a sidebar row; the clock is
//     read just before an XTEST press and release; the frame is the first
//     damage to the window (Damage extension) after its title became the
//     new page's (PropertyNotify of WM_NAME): the title changes with the
//     selection, before the page is drawn. Each iteration clicks the other
//     of Overview and Hosting, so every click builds a page afresh.
//     Aim: under 50 ms (mean of 10).
//   idle: with the window open on the simple home and nothing changing, the
//     app's processor time (utime + stime of all its threads) over 10 s,
//     and its threads' context switches per second (wake-ups).

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Auth/session_store.h"
#include "Core/file_secret_store.h"
#include "Core/places.h"
#include "Models/enrollment_store.h"
#include "Stack/user_key_pinner.h"
#include "bench/app_under_xvfb.h"
#include "bench/run_once.h"
#include "bench/x_extensions.h"
#include "tests/support/app/child_programs.h"

namespace {

using namespace tessal::bench;

constexpr auto kIdleSpan = 10s;
constexpr auto kSettle = 3s;
constexpr auto kFrameLimit = 5s;
// The content's height at the first showing, below the menu bar, and the
// rows' middles in it (see WindowShell.qml and SidebarRow.qml): Overview,
// then the settings' header and General, Hosting.
constexpr int kContentHeight = 640;
constexpr int16_t kRowX = 90;
constexpr int kOverviewY = 48;
constexpr int kHostingY = 48 + 2 * 32 + 34;

void storeSessionAndEnrolment(const fs::path& home) {
  const tessal::app::Places places{home, fs::path(TESSAL_APP_BIN).parent_path().parent_path().parent_path(),
                                   home / "run"};
  // Any key text: the silent agent reads none.
  (void)tessal::app::UserKeyPinner::pin(places, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBench bench@host");
  tessal::app::FileSecretStore secrets(places.keychainsFolder());
  tessal::app::SessionStore(secrets).save(
      {"access-1", "refresh-1", std::chrono::system_clock::now() + 3600s, {"user-1", std::nullopt}});
  tessal::app::EnrollmentStore(places, secrets)
      .save({"device-0", "host", std::string(43, 'k') + "=", "10.137.0.7", std::string(43, 's') + "=", "127.0.0.1",
             51820});
}

// The app's window and the clicks on its sidebar.
class WindowDesk {
 public:
  WindowDesk(TopLevelWatch& x, xcb_window_t window) : x_(x), ext_(x.connection()), window_(window) {
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(x_.connection(), window_, XCB_CW_EVENT_MASK, &mask);
    damage_ = ext_.watchDamage(window_);
    xcb_flush(x_.connection());
  }
  bool ready() const { return ext_.ready(); }

  // Until no damage came for a second (the first frames drawn).
  bool settle(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      ext_.clearDamage(damage_);
      xcb_flush(x_.connection());
      const bool drew = x_.waitFor(Clock::now() + 1s, [&](const xcb_generic_event_t& e) { return isDamage(e); });
      if (!drew) return true;
    }
    return false;
  }

  // Clicks at (x, y) of the content; the time to the first frame drawn
  // once the title is `title`.
  std::optional<double> click(int y, const std::string& title) {
    const auto at = rootPlace(y);
    if (!at) return std::nullopt;
    ext_.fakeInput(6, 0, x_.root(), at->first, at->second);
    xcb_flush(x_.connection());
    if (!settle(Clock::now() + kFrameLimit)) return std::nullopt;  // a hover, if any, drawn first
    bool titled = false;
    const Clock::time_point clicked = Clock::now();
    ext_.fakeInput(4, 1, x_.root());
    ext_.fakeInput(5, 1, x_.root());
    xcb_flush(x_.connection());
    const bool drawn = x_.waitFor(clicked + kFrameLimit, [&](const xcb_generic_event_t& event) {
      if ((event.response_type & 0x7f) == XCB_PROPERTY_NOTIFY && x_.titleOf(window_) == title) titled = true;
      return titled && isDamage(event);
    });
    if (!drawn) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - clicked).count();
  }

 private:
  bool isDamage(const xcb_generic_event_t& event) const {
    const auto damage = ext_.damageOf(event);
    return damage && *damage == damage_;
  }
  // The content's (kRowX, y) on the root window: the menu bar lies above.
  std::optional<std::pair<int16_t, int16_t>> rootPlace(int y) {
    xcb_connection_t* c = x_.connection();
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> size{
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr), &std::free};
    std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> at{
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window_, x_.root(), 0, 0), nullptr),
        &std::free};
    if (!size || !at) return std::nullopt;
    const int menuBar = size->height - kContentHeight;
    return std::pair{int16_t(at->dst_x + kRowX), int16_t(at->dst_y + menuBar + y)};
  }

  TopLevelWatch& x_;
  XExtensions ext_;
  xcb_window_t window_;
  uint32_t damage_ = 0;
};

// A launch of the enrolled app with a silent engine, its window open on
// the simple home.
struct OpenWindow {
  tessal::testsupport::TempDir bundleDir;
  std::unique_ptr<AppRun> app;
  std::optional<xcb_window_t> window;
};

std::unique_ptr<OpenWindow> openWindow(benchmark::State& state, TopLevelWatch& x) {
  auto open = std::make_unique<OpenWindow>();
  const fs::path program = tessal::app::testing::bundleWithSilentEngine(open->bundleDir.path(), TESSAL_APP_BIN);
  open->app = std::make_unique<AppRun>(std::vector<std::string>{}, storeSessionAndEnrolment, "http://127.0.0.1:9",
                                       program.string());
  // It maps as "Tessal" while the stored session is read, then takes the
  // page's title.
  open->window = x.waitForMapped("Tessal", open->app->began() + kLaunchLimit);
  if (open->window) {
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(x.connection(), *open->window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x.connection());
    const auto titled = [&] { return x.titleOf(*open->window) == "Overview"; };
    if (!titled() && !x.waitFor(open->app->began() + kLaunchLimit, [&](const xcb_generic_event_t&) { return titled(); })) {
      open->window.reset();
    }
  }
  if (!open->window) {
    state.SkipWithError(("no window titled Overview: " + open->app->output()).c_str());
    return nullptr;
  }
  return open;
}

void BM_SidebarClickToFrame(benchmark::State& state) {
  TopLevelWatch* x = watch(state);
  if (x == nullptr) return;
  auto open = openWindow(state, *x);
  if (!open) return;
  WindowDesk desk(*x, *open->window);
  if (!desk.ready() || !desk.settle(Clock::now() + kLaunchLimit)) {
    state.SkipWithError("no Damage/XTEST, or the window never stopped drawing");
    return;
  }
  bool toHosting = true;
  for (auto _ : state) {
    const auto took = toHosting ? desk.click(kHostingY, "Hosting") : desk.click(kOverviewY, "Overview");
    if (!took) {
      state.SkipWithError(("the click drew no new page: " + open->app->output()).c_str());
      return;
    }
    state.SetIterationTime(*took);
    toHosting = !toHosting;
  }
  stopCleanly(state, *open->app);
}
BENCHMARK(BM_SidebarClickToFrame)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tessal::bench::iterations(10));

// Processor ticks and context switches of all the process's threads.
struct Usage {
  double cpuSeconds = 0;
  double switches = 0;
};
Usage usageOf(pid_t pid) {
  Usage out;
  const double tick = double(::sysconf(_SC_CLK_TCK));
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the name's closing parenthesis; utime and stime are the
    // 14th and 15th of the whole line.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    out.cpuSeconds += (utime + stime) / tick;
    std::ifstream status(task.path() / "status");
    for (std::string entry; std::getline(status, entry);) {
      if (entry.find("ctxt_switches:") != std::string::npos) out.switches += std::stod(entry.substr(entry.find(':') + 1));
    }
  }
  return out;
}

// Timed: the idle span. Counters: processor seconds and wake-ups per second.
void BM_IdleWithWindowOpen(benchmark::State& state) {
  TopLevelWatch* x = watch(state);
  if (x == nullptr) return;
  double cpu = 0, wakeups = 0;
  for (auto _ : state) {
    auto open = openWindow(state, *x);
    if (!open) return;
    std::this_thread::sleep_for(kSettle);
    const Usage before = usageOf(open->app->pid());
    const Clock::time_point began = Clock::now();
    std::this_thread::sleep_for(kIdleSpan);
    const Usage after = usageOf(open->app->pid());
    const double span = secondsSince(began);
    state.SetIterationTime(span);
    cpu += after.cpuSeconds - before.cpuSeconds;
    wakeups += (after.switches - before.switches) / span;
    if (!stopCleanly(state, *open->app)) return;
  }
  state.counters["cpu_s_per_10s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["wakeups_per_s"] = benchmark::Counter(wakeups, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdleWithWindowOpen)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(tessal::bench::iterations(2));

}  // namespace

BENCHMARK_MAIN();
