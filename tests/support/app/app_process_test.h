#pragma once
// Tests of the app's real binary as a user starts it: an X server of the
// test's own, a home and runtime folder in a temporary folder, the fake
// cloud as the service and the update feed, a scripted root helper whose
// registration (unit, link and this user in the allow-list) lies in a root
// folder of the test's own (TESSAL_HELPER_ROOT), and a browser that only
// notes the addresses it is asked to open. The app runs that browser as
// BROWSER; it is also the handler of http:, https: and tessal: addresses in
// the home's own mimeapps.list, and the XDG folders name only the test's,
// so xdg-open, wherever it runs, uses no browser or handler installed on
// the machine. A test replaces what the browser does with useBrowser. The
// test target defines TESSAL_APP_BIN (the bundle's Tessal).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QTest>
#include <filesystem>
#include <memory>
#include <tuple>
#include <vector>

#include "Core/places.h"
#include "Core/settings_file.h"
#include "Onboarding/system_check.h"
#include "Platform/mac_info.h"
#include "Stack/helper_registration.h"
#include "tests/support/app/child_programs.h"
#include "tests/support/app/fake_cloud_test.h"
#include "tests/support/app/scripted_helper.h"
#include "tests/support/app/xvfb_display.h"
#include "tests/support/program_runner.h"

namespace tessal::app::testing {

class AppProcessTest : public FakeCloudTest {
 protected:
  static constexpr const char* kFeedPath = "/updates/feed.json";

  static XvfbDisplay& display() {
    static XvfbDisplay shared;
    // The test programs end without their statics' teardown, so the server
    // is ended with the tests, before the program's end.
    struct EndsTheDisplay : ::testing::Environment {
      void TearDown() override { shared.end(); }
    };
    [[maybe_unused]] static auto* ending = ::testing::AddGlobalTestEnvironment(new EndsTheDisplay);
    return shared;
  }

  // The Return presses that take a new user's set-up on the window to the
  // sign-in: past the check of this machine (each of its warnings
  // acknowledged, then Continue), past the helper, approved already, and the
  // sign-in button. None when this machine cannot run the set-up or the
  // helper's allow-list does not count (it must be root's); `why` says which.
  std::optional<int> returnsToTheSignIn(std::string& why) {
    SettingsFile freshSettings(dir_.path() / "fresh-preferences.json");
    const SystemCheck check(MacInfo::current(), freshSettings);
    if (!check.isSupported()) {
      why = "this machine cannot run the set-up";
      return std::nullopt;
    }
    const SystemdHelperRegistration registration(
        {.root = helperRoot_, .bundleHelpers = places_.bundleHelpers(), .uid = ::getuid()});
    if (registration.status() != HelperServiceStatus::enabled) {
      why = "the helper's allow-list needs root";
      return std::nullopt;
    }
    int presses = 3;  // Continue, the helper's Continue, the sign-in
    for (const auto& notice : check.notices()) presses += notice.ackTitle.isEmpty() ? 0 : 1;
    return presses;
  }

  void SetUp() override {
    FakeCloudTest::SetUp();
    if (IsSkipped()) return;
    if (display().name().isEmpty()) GTEST_SKIP() << "Xvfb did not start";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    helper_.reply(R"({"id":"x","ok":true,"tunnel":{"up":true,"interface":"tessal0"}})");
    registerHelper();
    useBrowser("printf '%s\\n' \"$1\" >> '" + opened_.string() + "'");
    installBrowserHandler();
  }

  // What the browser does with the address in $1: a shell command.
  void useBrowser(const std::string& command) {
    writeExecutable(dir_.path() / "browser", "#!/bin/sh\n" + command + "\n");
  }

  // The home's handlers: the test's browser for the web and, until a test
  // names the app's entry, for tessal: addresses too.
  void installBrowserHandler() {
    const auto applications = dataHome() / "applications";
    std::filesystem::create_directories(applications);
    std::filesystem::create_directories(configHome());
    std::filesystem::create_directories(dir_.path() / "xdg-system");
    testsupport::writeText(applications / "tessal-test-browser.desktop",
                           "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" +
                               (dir_.path() / "browser").string() +
                               " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    testsupport::writeText(configHome() / "mimeapps.list",
                           "[Default Applications]\n"
                           "x-scheme-handler/http=tessal-test-browser.desktop\n"
                           "x-scheme-handler/https=tessal-test-browser.desktop\n"
                           "x-scheme-handler/tessal=tessal-test-browser.desktop\n");
  }

  // An orderly quit first: a copy killed outright would leave its agent and
  // VM runner behind, which later tests would take for orphans.
  void TearDown() override {
    for (auto& process : launched_) {
      if (process->state() == QProcess::NotRunning) continue;
      process->terminate();
      if (process->waitForFinished(30000)) continue;
      process->kill();
      process->waitForFinished(10000);
    }
    // A proxy, or the volume made before it, that the copy's agent left
    // carries this test's store mark: another store's to the next test's
    // agent and to the app a user runs next. The engine's tests run one at
    // a time, so nothing else uses them now.
    (void)testsupport::runProgram({"docker", "rm", "-f", "tessal-caddy"}, dir_.path());
    (void)testsupport::runProgram({"docker", "volume", "rm", "-f", "tessal-caddy-data"}, dir_.path());
  }

  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.remove("TESSAL_PUBLIC_IP_SERVICES");
    env.remove("TESSAL_OUTBOUND_PROBE_IP");
    const QString cloud = QString::fromStdString(cloud_->url());
    env.insert("DISPLAY", display().name());
    env.insert("HOME", QString::fromStdString(home_.string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime_.string()));
    for (const char* name : {"TESSAL_API_BASE_URL", "TESSAL_DASHBOARD_URL", "TESSAL_WEBAPP_URL"}) env.insert(name, cloud);
    env.insert("TESSAL_SUPABASE_ANON_KEY", "anon");
    // Nothing answers on the discard port: the reachability probe stays
    // on this machine and out of the cloud's record.
    env.insert("TESSAL_CONNECTIVITY_URL", "http://127.0.0.1:9");
    env.insert("TESSAL_UPDATE_FEED_URL", cloud + kFeedPath);
    env.insert("TESSAL_HELPER_SOCKET", QString::fromStdString(helperPath_));
    env.insert("TESSAL_HELPER_ROOT", QString::fromStdString(helperRoot_.string()));
    env.insert("BROWSER", QString::fromStdString((dir_.path() / "browser").string()));
    // The handlers in the home and none of the machine's: xdg-open in its
    // generic mode, which reads these folders, in a session of no desktop.
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(configHome().string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString(dataHome().string()));
    env.insert("XDG_CONFIG_DIRS", QString::fromStdString((dir_.path() / "xdg-system").string()));
    env.insert("XDG_DATA_DIRS", QString::fromStdString((dir_.path() / "xdg-system").string()));
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
      env.remove(name);
    }
    for (const auto& name : extraEnvironment_.keys()) env.insert(name, extraEnvironment_.value(name));
    for (const auto& name : unsetEnvironment_) env.remove(name);
    return env;
  }

  // Starts the app (or the given copy of it) with these arguments.
  QProcess& launch(const QStringList& args, const QString& program = TESSAL_APP_BIN) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment());
    process->start(program, args);
    EXPECT_TRUE(process->waitForStarted(10000)) << process->errorString().toStdString();
    launched_.push_back(std::move(process));
    return *launched_.back();
  }
  // Starts the copy that is to run, and returns once it serves the
  // hand-off (so a later launch cannot become the running copy first).
  QProcess& launchRunningCopy(const QStringList& args, const QString& program = TESSAL_APP_BIN) {
    const auto socket = places_.appFolder() / "instance";
    // A copy that ended may have left its socket: only one this launch
    // bound (a new file) shows that it is the running copy.
    const auto before = fileIdentity(socket);
    QProcess& process = launch(args, program);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return (std::filesystem::is_socket(socket) && fileIdentity(socket) != before) ||
                 process.state() == QProcess::NotRunning;
        },
        30000));
    EXPECT_EQ(process.state(), QProcess::Running) << outputOf(process);
    return process;
  }

  // A file made anew may reuse a freed inode; its change time tells it apart.
  static std::tuple<ino_t, time_t, long> fileIdentity(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {0, 0, 0};
    return {info.st_ino, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
  }

  // The exit status of a process that ends by itself within the time.
  static int exitOf(QProcess& process, int ms = 30000) {
    // waitForFinished fails for a process that has ended already.
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(ms)) return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }
  static std::string outputOf(QProcess& process) {
    return process.readAllStandardError().toStdString() + process.readAllStandardOutput().toStdString();
  }

  bool waitForWindow(int ms = 30000) {
    return QTest::qWaitFor([&] { return !display().windows("Tessal").isEmpty(); }, ms);
  }
  int windowCount() { return int(display().windows("Tessal").size()); }

  // The screen once it has not changed for half a second (the pages poll
  // their state, so a view may take a few frames to fill).
  static QImage settledScreen() {
    QImage last = display().screen();
    int still = 0;
    for (int look = 0; look < 100 && still < 5; ++look) {
      QTest::qWait(100);
      QImage now = display().screen();
      still = now == last ? still + 1 : 0;
      last = std::move(now);
    }
    return last;
  }

  // Returns once the running copy has served a hand-off, so whatever its
  // start-up does (a window, requests) has happened: a later copy hands it
  // an address that is no sign-in callback and exits.
  void syncWithRunningCopy() {
    QProcess& later = launch({"https://example.invalid/not-a-callback"});
    ASSERT_EQ(exitOf(later), 0) << outputOf(later);
  }

  // The registration the installer leaves, for this user. The allow-list
  // counts only when root owns it, so the helper is approved only for a
  // test run as root.
  void registerHelper() {
    namespace fs = std::filesystem;
    const fs::path units = helperRoot_ / "etc/systemd/system";
    fs::create_directories(units / "multi-user.target.wants");
    testsupport::writeText(units / "tessalapp.helper.service", "[Service]\n");
    fs::create_symlink("../tessalapp.helper.service", units / "multi-user.target.wants/tessalapp.helper.service");
    const fs::path callers = helperRoot_ / "etc/tessal/helper-callers";
    fs::create_directories(callers.parent_path());
    testsupport::writeText(callers, std::to_string(::getuid()) + "\n");
    fs::permissions(callers, fs::perms(0644), fs::perm_options::replace);
  }

  // The addresses the browser noted so far: whole lines only, since the
  // browser may still be writing the last one.
  std::vector<std::string> openedPages() {
    std::vector<std::string> out;
    const std::string text = testsupport::readText(opened_);
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::filesystem::path configHome() const { return home_ / ".config"; }
  std::filesystem::path dataHome() const { return home_ / ".local/share"; }

  testsupport::TempDir dir_;
  std::filesystem::path home_ = dir_.path() / "home";
  std::filesystem::path runtime_ = dir_.path() / "run";
  std::filesystem::path opened_ = dir_.path() / "opened.txt";
  Places places_{home_, std::filesystem::path(TESSAL_APP_BIN).parent_path().parent_path().parent_path(), runtime_};
  std::string helperPath_ = (dir_.path() / "helper.sock").string();
  std::filesystem::path helperRoot_ = dir_.path() / "system";
  ScriptedHelper helper_{helperPath_};
  std::vector<std::unique_ptr<QProcess>> launched_;
  // Set or replaced in every launch's environment.
  QProcessEnvironment extraEnvironment_;
  // Left out of every launch's environment.
  QStringList unsetEnvironment_;
};

}  // namespace tessal::app::testing
