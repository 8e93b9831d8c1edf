// The desktop app's real binary under an Xvfb of its own: the time from
// launch to its first window frame, and the resident memory of the idle app
// signed out with its window closed. Aims: under 500 ms, under 80 MiB.
//
//   first frame: from just before fork to the MapNotify of the top-level
//     window titled "Tessal", read from the X server's event stream (the
//     root window's SubstructureNotify, waited for with poll, steady clock:
//     microsecond resolution). With no window manager the server exposes a
//     window in the same request that maps it, so mapped is exposed.
//   idle memory: VmRSS (its anonymous and file-backed parts, and Pss) once the
//     app serves its hand-off socket and a few seconds have passed. Two
//     ways to be idle with the window closed: a login-item launch (the
//     window never opened) and a launch whose window the user then closed
//     (the window's scene was loaded once). Only a tray host lets the window
//     close (without one it is minimised), so the second runs beside
//     trayer; signed out, the app there also opens its popover once, which
//     a click elsewhere then closes, as a user would.
//
// Every launch has its own HOME and XDG_RUNTIME_DIR, so no launch hands
// over to another; every service address points at the discard port.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "bench/app_under_xvfb.h"
#include "bench/run_once.h"
#include "bench/x_extensions.h"

namespace {

using namespace tessal::bench;

constexpr auto kSettle = 3s;
const char* kTitle = "Tessal";
const char* kPopover = "Tessal Popover";

// "Name: N kB" fields of a /proc file, in KiB.
void readKiB(const fs::path& file, std::initializer_list<const char*> fields, std::map<std::string, double>& out) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    for (const char* field : fields) {
      if (line.starts_with(std::string(field) + ":")) out[field] = std::stod(line.substr(std::strlen(field) + 1));
    }
  }
}

// The resident set and its parts; Pss shares the libraries' pages out
// among the processes mapping them.
std::map<std::string, double> residentKiB(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::map<std::string, double> out;
  readKiB(proc / "status", {"VmRSS", "RssAnon", "RssFile"}, out);
  readKiB(proc / "smaps_rollup", {"Pss"}, out);
  return out;
}

// Sums over the iterations; reported as their mean.
void addMemory(std::map<std::string, double>& sums, pid_t pid) {
  for (const auto& [field, kib] : residentKiB(pid)) sums[field] += kib;
}
void reportMemory(benchmark::State& state, const std::map<std::string, double>& sums) {
  for (const auto& [field, kib] : sums) {
    state.counters[field + "_KiB"] = benchmark::Counter(kib, benchmark::Counter::kAvgIterations);
  }
}

void BM_LaunchToFirstFrame(benchmark::State& state) {
  TopLevelWatch* x = watch(state);
  if (x == nullptr) return;
  for (auto _ : state) {
    AppRun app({});
    if (!x->waitForMapped(kTitle, app.began() + kLaunchLimit)) {
      state.SkipWithError(("no window titled Tessal: " + app.output()).c_str());
      return;
    }
    state.SetIterationTime(secondsSince(app.began()));
    if (!stopCleanly(state, app)) return;
  }
}
BENCHMARK(BM_LaunchToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tessal::bench::iterations(10));

// Timed: launch to serving the hand-off. Counters: memory once settled.
void BM_IdleMemoryLoginItem(benchmark::State& state) {
  if (watch(state) == nullptr) return;
  std::map<std::string, double> sums;
  for (auto _ : state) {
    AppRun app({"--login-item"});
    if (!app.waitForHandOff(app.began() + kLaunchLimit)) {
      state.SkipWithError(("no hand-off socket: " + app.output()).c_str());
      return;
    }
    state.SetIterationTime(secondsSince(app.began()));
    std::this_thread::sleep_for(kSettle);
    addMemory(sums, app.pid());
    if (!stopCleanly(state, app)) return;
  }
  reportMemory(state, sums);
}
BENCHMARK(BM_IdleMemoryLoginItem)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tessal::bench::iterations(3));

// Timed: launch to the window's first frame. Counters: memory once the
// window and the popover were closed and the app settled.
void BM_IdleMemoryWindowClosed(benchmark::State& state) {
  TopLevelWatch* x = watch(state);
  if (x == nullptr) return;
  TrayHost tray(*x);
  XExtensions input(x->connection());
  if (!tray.ready() || !input.ready()) {
    state.SkipWithError("no trayer panel, or the X server lacks XTEST");
    return;
  }
  std::map<std::string, double> sums;
  for (auto _ : state) {
    AppRun app({});
    // The window and the popover map in either order.
    std::optional<xcb_window_t> window;
    std::optional<xcb_window_t> popover;
    x->waitFor(app.began() + kLaunchLimit, [&](const xcb_generic_event_t& event) {
      if (x->isMapOfTitled(event, kTitle)) {
        window = reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
        state.SetIterationTime(secondsSince(app.began()));
      } else if (x->isMapOfTitled(event, kPopover)) {
        popover = reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
      }
      return window && popover;
    });
    if (!window || !popover) {
      state.SkipWithError(("no window titled Tessal and popover beside the tray: " + app.output()).c_str());
      return;
    }
    x->askToClose(*window);
    if (!x->waitForUnmapped(*window, Clock::now() + kLaunchLimit)) {
      state.SkipWithError("the window did not close");
      return;
    }
    // The popover's grab takes a click anywhere.
    input.click(x->root(), 0, 0);
    xcb_flush(x->connection());
    if (!x->waitForUnmapped(*popover, Clock::now() + kLaunchLimit)) {
      state.SkipWithError("a click elsewhere did not close the popover");
      return;
    }
    std::this_thread::sleep_for(kSettle);
    addMemory(sums, app.pid());
    if (!stopCleanly(state, app)) return;
  }
  reportMemory(state, sums);
}
BENCHMARK(BM_IdleMemoryWindowClosed)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tessal::bench::iterations(3));

}  // namespace

BENCHMARK_MAIN();
