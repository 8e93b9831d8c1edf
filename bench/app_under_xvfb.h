#pragma once
// The desktop app's real binary under an Xvfb of the benchmark's own, and
// the X server's view of its top-level windows.
//
// Every launch has its own HOME and XDG_RUNTIME_DIR, so no launch hands
// over to another; every service address points at the discard port.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/places.h"
#include "tests/support/app/xvfb_display.h"
#include "tests/support/program_runner.h"

extern char** environ;

namespace tessal::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessal::app::testing::XvfbDisplay;

constexpr auto kLaunchLimit = 30s;

inline const XvfbDisplay& display() {
  static XvfbDisplay shared;
  return shared;
}

inline double secondsSince(Clock::time_point began) {
  return std::chrono::duration<double>(Clock::now() - began).count();
}

// The X server's view of top-level windows being mapped and unmapped. The
// root's SubstructureNotify is selected (and the server has seen it) before
// any launch, so no map can slip past.
class TopLevelWatch {
 public:
  explicit TopLevelWatch(const std::string& displayName) {
    connection_ = xcb_connect(displayName.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_void_cookie_t selected = xcb_change_window_attributes_checked(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    if (std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error{xcb_request_check(connection_, selected),
                                                                          &std::free};
        error) {
      return;
    }
    protocols_ = atom("WM_PROTOCOLS");
    deleteWindow_ = atom("WM_DELETE_WINDOW");
    ready_ = true;
  }
  ~TopLevelWatch() { xcb_disconnect(connection_); }
  TopLevelWatch(const TopLevelWatch&) = delete;
  TopLevelWatch& operator=(const TopLevelWatch&) = delete;

  bool ready() const { return ready_; }
  xcb_connection_t* connection() const { return connection_; }
  xcb_window_t root() const { return root_; }

  // The first top-level window with this title mapped before the deadline.
  std::optional<xcb_window_t> waitForMapped(const std::string& title, Clock::time_point deadline) {
    std::optional<xcb_window_t> found;
    waitFor(deadline, [&](const xcb_generic_event_t& event) {
      if (!isMapOfTitled(event, title)) return false;
      found = reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
      return true;
    });
    return found;
  }

  bool waitForUnmapped(xcb_window_t window, Clock::time_point deadline) {
    return waitFor(deadline, [&](const xcb_generic_event_t& event) {
      return (event.response_type & 0x7f) == XCB_UNMAP_NOTIFY &&
             reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window == window;
    });
  }

  bool isMapOfTitled(const xcb_generic_event_t& event, const std::string& title) {
    if ((event.response_type & 0x7f) != XCB_MAP_NOTIFY) return false;
    const auto& map = reinterpret_cast<const xcb_map_notify_event_t&>(event);
    return map.event == root_ && titleOf(map.window) == title;
  }

  // What a window manager's close button sends.
  void askToClose(xcb_window_t window) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = protocols_;
    message.data.data32[0] = deleteWindow_;
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(connection_);
  }

  // Events up to now belong to earlier launches.
  void discardPending() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
  }

  // Reads events until one matches (true) or the deadline passes.
  template <typename Match>
  bool waitFor(Clock::time_point deadline, Match matches) {
    pollfd server{xcb_get_file_descriptor(connection_), POLLIN, 0};
    while (!xcb_connection_has_error(connection_)) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const bool hit = matches(*event);
        std::free(event);
        if (hit) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms || ::poll(&server, 1, int(left.count()) + 1) <= 0) return false;
    }
    return false;
  }

  std::string titleOf(xcb_window_t window) {
    auto cookie = xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply{
        xcb_get_property_reply(connection_, cookie, nullptr), &std::free};
    if (!reply) return {};
    return {static_cast<const char*>(xcb_get_property_value(reply.get())),
            std::size_t(xcb_get_property_value_length(reply.get()))};
  }

  xcb_atom_t atom(const char* name) {
    auto cookie = xcb_intern_atom(connection_, 0, uint16_t(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply{
        xcb_intern_atom_reply(connection_, cookie, nullptr), &std::free};
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t protocols_ = XCB_ATOM_NONE;
  xcb_atom_t deleteWindow_ = XCB_ATOM_NONE;
  bool ready_ = false;
};

// The one watch on the shared display, with earlier events dropped; null
// (and the benchmark skipped) when there is no X server.
inline TopLevelWatch* watch(benchmark::State& state) {
  static TopLevelWatch shared(display().name().toStdString());
  if (display().name().isEmpty() || !shared.ready()) {
    state.SkipWithError("Xvfb did not start");
    return nullptr;
  }
  shared.discardPending();
  return &shared;
}

// trayer along the top edge, at the right, as wide as its icons: the tray
// host that the app's icon docks into and that lets its window close.
class TrayHost {
 public:
  explicit TrayHost(TopLevelWatch& x) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("DISPLAY", display().name().toStdString().c_str(), 1);
      ::execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
               "--SetDockType", "true", "--expand", "true", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ready_ = pid_ > 0 && x.waitForMapped("panel", Clock::now() + kLaunchLimit);
  }
  ~TrayHost() {
    if (pid_ <= 0) return;
    // trayer does not always end on SIGTERM, and keeps nothing worth an
    // orderly exit.
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// One run of the app with a home and runtime folder of its own; asked to
// quit (SIGTERM) when it goes. `prepareHome` may put files into the home
// before the launch; `services` names a loopback address that stands in for
// the cloud's (API, dashboard and web app), and `program` another copy of
// the app.
class AppRun {
 public:
  explicit AppRun(const std::vector<std::string>& args,
                  const std::function<void(const fs::path& home)>& prepareHome = {},
                  const std::string& services = "http://127.0.0.1:9", const std::string& program = TESSAL_APP_BIN)
      : services_(services) {
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    if (prepareHome) prepareHome(home_);
    std::vector<std::string> env = environment();
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string log = (dir_.path() / "output.log").string();

    began_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~AppRun() { stop(); }
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point began() const { return began_; }

  // Until the app serves its hand-off socket, in its app folder (false if
  // it ended first).
  bool waitForHandOff(Clock::time_point deadline) {
    const fs::path socket = tessal::app::Places(home_, {}).appFolder() / "instance";
    while (pid_ > 0 && Clock::now() < deadline) {
      if (fs::is_socket(socket)) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        exited_ = true;
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // SIGTERM, then the exit status (-1 when it had to be killed).
  int stop() {
    if (pid_ <= 0 || exited_) return -1;  // never a signal to -1 or to a reaped id
    ::kill(pid_, SIGTERM);
    int status = -1;
    const int exit = int(::syscall(SYS_pidfd_open, pid_, 0));
    pollfd ended{exit, POLLIN, 0};
    if (exit < 0 || ::poll(&ended, 1, 10000) != 1) ::kill(pid_, SIGKILL);
    if (exit >= 0) ::close(exit);
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string output() const { return tessal::testsupport::readText(dir_.path() / "output.log"); }

 private:
  std::vector<std::string> environment() const {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      // The caller's own app settings and platform choice stay out.
      if (equals == std::string::npos || text.starts_with("TESSAL_") || text.starts_with("QT_QPA_")) continue;
      env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    env["DISPLAY"] = display().name().toStdString();
    env["HOME"] = home_.string();
    env["XDG_RUNTIME_DIR"] = runtime_.string();
    for (const char* name : {"TESSAL_API_BASE_URL", "TESSAL_DASHBOARD_URL", "TESSAL_WEBAPP_URL"}) env[name] = services_;
    for (const char* name : {"TESSAL_CONNECTIVITY_URL", "TESSAL_UPDATE_FEED_URL"}) env[name] = "http://127.0.0.1:9";
    env["TESSAL_SUPABASE_ANON_KEY"] = "x";
    // No root helper answers here: the app must not reach this machine's.
    env["TESSAL_HELPER_SOCKET"] = (dir_.path() / "no-helper.sock").string();
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
  }

  std::string services_;
  tessal::testsupport::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path runtime_ = dir_.path() / "run";
  pid_t pid_ = -1;
  bool exited_ = false;
  Clock::time_point began_;
};

inline bool stopCleanly(benchmark::State& state, AppRun& app) {
  if (app.stop() == 0) return true;
  state.SkipWithError(("the app did not exit 0 on SIGTERM: " + app.output()).c_str());
  return false;
}

}  // namespace tessal::bench
