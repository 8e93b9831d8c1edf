// The real binary as a desktop program: one copy per user, the hand-off of
// a later launch, the launch rule for the window, the window's size and
// stored geometry, and the quit on SIGTERM.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <QDir>
#include <QRegularExpression>
#include <chrono>
#include <fstream>

#include "Auth/session_store.h"
#include "Core/file_secret_store.h"
#include "Models/enrollment_store.h"
#include "tests/support/app/app_process_test.h"
#include "tests/support/app/enrolled_device.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AppLaunchTest : public testing::AppProcessTest {};

TEST_F(AppLaunchTest, ALaterLaunchHandsOverShowAndExits) {
  QProcess& first = launchRunningCopy({"--login-item"});
  syncWithRunningCopy();
  EXPECT_EQ(windowCount(), 0);  // a login-item launch shows no window

  QProcess& second = launch({});
  EXPECT_EQ(exitOf(second), 0) << outputOf(second);
  ASSERT_TRUE(waitForWindow()) << outputOf(first);  // the running copy shows it
  EXPECT_EQ(first.state(), QProcess::Running);
  EXPECT_EQ(windowCount(), 1);
}

TEST_F(AppLaunchTest, TwoLaunchesAtOnceLeaveOneRunningCopy) {
  QProcess& a = launch({});
  QProcess& b = launch({});
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.state() == QProcess::NotRunning || b.state() == QProcess::NotRunning; },
                              30000));
  QProcess& ended = a.state() == QProcess::NotRunning ? a : b;
  QProcess& running = &ended == &a ? b : a;
  EXPECT_EQ(exitOf(ended), 0) << outputOf(ended);
  ASSERT_TRUE(waitForWindow());
  syncWithRunningCopy();
  EXPECT_EQ(running.state(), QProcess::Running);
  EXPECT_EQ(windowCount(), 1);
}

TEST_F(AppLaunchTest, AnAddressHandOffOpensNoWindowAndWithNothingPendingExchangesNothing) {
  QProcess& first = launchRunningCopy({"--login-item"});
  syncWithRunningCopy();
  QProcess& byUrl = launch({"tessal://auth/callback?code=a-code&state=a-state"});
  EXPECT_EQ(exitOf(byUrl), 0) << outputOf(byUrl);
  syncWithRunningCopy();
  EXPECT_EQ(windowCount(), 0);
  EXPECT_TRUE(recorded("POST /auth/desktop/exchange").empty());
  EXPECT_EQ(first.state(), QProcess::Running);
}

// One home folder has one running copy and one writer of app.log, whether
// a launch has a runtime folder or none (after sudo -u, or from cron): the
// later copy hands over and leaves the running copy's app.log as it was.
TEST_F(AppLaunchTest, OneHomeHasOneRunningCopyWithOrWithoutARuntimeFolder) {
  const struct {
    const char* name;
    QStringList firstUnsets, laterUnsets;
  } rows[] = {
      {"the later launch without a runtime folder", {}, {"XDG_RUNTIME_DIR"}},
      {"the running copy without one", {"XDG_RUNTIME_DIR"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    unsetEnvironment_ = row.firstUnsets;
    QProcess& first = launchRunningCopy({"--login-item"});
    syncWithRunningCopy();  // its log is open by now
    const std::string mark = std::string("a line of the running copy's: ") + row.name + "\n";
    {
      std::ofstream(places_.appLogFile(), std::ios::app) << mark;
    }

    unsetEnvironment_ = row.laterUnsets;
    QProcess& later = launch({});
    EXPECT_EQ(exitOf(later), 0) << outputOf(later);
    ASSERT_TRUE(waitForWindow()) << outputOf(first);  // the running copy shows it
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_NE(testsupport::readText(places_.appLogFile()).find(mark), std::string::npos) << "app.log was emptied";

    first.terminate();
    ASSERT_EQ(exitOf(first), 0) << outputOf(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowCount() == 0; }, 30000));
  }
}

TEST_F(AppLaunchTest, ASocketLeftByACopyThatIsGoneDoesNotBlockALaunch) {
  const fs::path folder = places_.appFolder();
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (folder / "instance").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);  // the file stays, nobody serves it
  }
  QProcess& app = launch({});
  ASSERT_TRUE(waitForWindow()) << outputOf(app);
}

// The app folder is checked before anything narrows it: one its group may
// write in is refused as it is, in a message box too (a launch from the
// desktop's menu has no terminal), and the app ends once it is read.
TEST_F(AppLaunchTest, AnAppFolderOthersMayWriteInIsRefusedNotNarrowed) {
  const fs::path folder = places_.appFolder();
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0770), fs::perm_options::replace);
  QProcess& app = launch({"--login-item"});
  ASSERT_TRUE(waitForWindow()) << outputOf(app);
  const QImage box = settledScreen();
  box.save(QStringLiteral(TESSAL_GRAB_DIR "/AppLaunchRefusedClaim.png"));
  EXPECT_EQ(app.state(), QProcess::Running);  // until the box is read
  ASSERT_TRUE(display().pressKey(display().windows("Tessal").front(), "Return"));
  EXPECT_EQ(exitOf(app), 1);
  const std::string output = outputOf(app);
  EXPECT_NE(output.find("Tessal: instance folder " + folder.string() + ": writable by others (mode 0770)\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0770));
}

// The box shows the reason as written, whatever a home folder's name holds:
// two names that markup would draw alike ("<span>" and "<font>" both draw
// as nothing) look different.
TEST_F(AppLaunchTest, TheRefusalShowsAHomeFolderNamedLikeMarkupAsWritten) {
  const fs::path appFolder = fs::relative(places_.appFolder(), home_);
  auto refusal = [&](const std::string& name) {
    const fs::path home = dir_.path() / name;
    fs::create_directories(home / appFolder);
    fs::permissions(home / appFolder, fs::perms(0770), fs::perm_options::replace);
    extraEnvironment_.insert("HOME", QString::fromStdString(home.string()));
    QProcess& app = launch({"--login-item"});
    EXPECT_TRUE(waitForWindow()) << outputOf(app);
    const QImage box = settledScreen();
    EXPECT_TRUE(display().pressKey(display().windows("Tessal").front(), "Return"));
    EXPECT_EQ(exitOf(app), 1);
    EXPECT_NE(outputOf(app).find("instance folder " + (home / appFolder).string() + ": writable by others"),
              std::string::npos)
        << outputOf(app);
    return box;
  };
  const QImage span = refusal("<span>ada");
  ASSERT_FALSE(HasFailure());
  const QImage font = refusal("<font>ada");
  ASSERT_FALSE(HasFailure());
  span.save(QStringLiteral(TESSAL_GRAB_DIR "/AppLaunchRefusedClaimMarkupName.png"));
  EXPECT_TRUE(span != font) << "the two names drew alike, as markup";
}

TEST_F(AppLaunchTest, ALoginItemLaunchOpensTheWindowOnlyForAPendingRemoval) {
  fs::create_directories(places_.appFolder());
  testsupport::writeText(places_.appFolder() / "removal-in-progress.json", R"({"mode":"leaveAccount"})");
  QProcess& app = launch({"--login-item"});
  ASSERT_TRUE(waitForWindow()) << outputOf(app);
}

TEST_F(AppLaunchTest, TheWindowIs820WideItsGeometryIsKeptAndSigtermQuits) {
  QProcess& app = launch({});
  ASSERT_TRUE(waitForWindow()) << outputOf(app);
  const QStringList windows = display().windows("Tessal");
  ASSERT_EQ(windows.size(), 1);
  auto geometry = display().geometry(windows[0]);
  ASSERT_TRUE(geometry);
  EXPECT_TRUE(geometry->contains("WIDTH=820\n")) << geometry->toStdString();
  auto height = QRegularExpression("HEIGHT=(\\d+)").match(*geometry).captured(1).toInt();
  EXPECT_GE(height, 640);  // the content, and the menu bar above it

  ::kill(app.processId(), SIGTERM);
  EXPECT_EQ(exitOf(app), 0) << outputOf(app);
  const std::string preferences = testsupport::readText(places_.preferencesFile());
  EXPECT_TRUE(QString::fromStdString(preferences)
                  .contains(QRegularExpression("\"TessalMainWindow\": *\"-?\\d+ -?\\d+ 820 " + QString::number(height) + "\"")))
      << preferences;

  // The next window takes the kept place.
  QProcess& again = launch({});
  ASSERT_TRUE(waitForWindow()) << outputOf(again);
  auto restored = display().geometry(display().windows("Tessal").value(0));
  ASSERT_TRUE(restored);
  auto place = [](const QString& shell) { return shell.section('\n', 1); };  // without the window's id
  EXPECT_EQ(place(*restored).toStdString(), place(*geometry).toStdString());
}

// A build that names no update feed (the built-in one is under ".invalid")
// offers no check in its menu, as its updates page offers none; and a
// signed-out start shows the set-up, where there are no settings pages to
// open. Both items are disabled, so the keys pass over them: from the opened
// menu three steps down reach "Quit Tessal" (About, Hide, Quit); with either
// offered they stop short of it and the app does not end.
TEST_F(AppLaunchTest, WithoutAnUpdateFeedAndDuringTheSetUpTheMenusCheckAndSettingsAreDisabled) {
  extraEnvironment_.insert("TESSAL_UPDATE_FEED_URL", "");
  QProcess& app = launch({});
  ASSERT_TRUE(waitForWindow()) << outputOf(app);
  const QString window = display().windows("Tessal").value(0);
  // The menu bar's "Tessal", at the window's top left.
  ASSERT_TRUE(display().xdotool({"mousemove", "--window", window, "20", "10", "click", "1"}));
  const QImage screen = settledScreen();
  const QString geometry = display().geometry(window).value_or("");
  auto field = [&](const char* key) {
    return QRegularExpression(QString(key) + "=(-?\\d+)").match(geometry).captured(1).toInt();
  };
  QDir().mkpath(TESSAL_GRAB_DIR);
  ASSERT_TRUE(screen.copy(field("X"), field("Y"), 420, 260)
                  .save(QStringLiteral(TESSAL_GRAB_DIR "/app-menu-no-update-feed.png")));
  ASSERT_TRUE(display().xdotool({"key", "Down", "Down", "Down", "Return"}));
  EXPECT_EQ(exitOf(app), 0) << outputOf(app);
}

// The window manager keeps a window within its size hints (none runs
// here, and the X server itself resizes to whatever it is asked): the
// hints must name the content's minimum plus the menu bar above it.
TEST_F(AppLaunchTest, TheWindowCannotBeMadeSmallerThan720By540) {
  QProcess& app = launch({});
  ASSERT_TRUE(waitForWindow()) << outputOf(app);
  const QString window = display().windows("Tessal").value(0);
  QProcess xprop;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display().name());
  xprop.setProcessEnvironment(env);
  xprop.start("xprop", {"-id", window, "WM_NORMAL_HINTS"});
  ASSERT_TRUE(xprop.waitForFinished(10000));
  const QString hints = QString::fromUtf8(xprop.readAllStandardOutput());
  const auto minimum = QRegularExpression("minimum size: (\\d+) by (\\d+)").match(hints);
  ASSERT_TRUE(minimum.hasMatch()) << hints.toStdString();
  EXPECT_EQ(minimum.captured(1).toInt(), 720) << hints.toStdString();
  const int menuBar = display().geometry(window).value_or("").section("HEIGHT=", 1).section('\n', 0, 0).toInt() - 640;
  EXPECT_EQ(minimum.captured(2).toInt(), 540 + menuBar) << hints.toStdString();
}

TEST_F(AppLaunchTest, TheCheckAtStartShowsANewerVersionEvenWithoutTheWindow) {
  cloud_->call("POST", "/rest-reply",
               {{"method", "GET"}, {"path", kFeedPath}, {"status", 200},
                {"body", R"({"version":"99.0.0","build":"99999","url":"https://tessal.localhost/download"})"}});
  QProcess& app = launchRunningCopy({"--login-item"});
  EXPECT_TRUE(QTest::qWaitFor([&] { return !display().windows("Software Update").isEmpty(); }, 30000))
      << outputOf(app);
  EXPECT_EQ(windowCount(), 0);
}

// An enrolled, signed-in computer: the app brings up the agent and the VM
// runner (small scripts in a bundle of the test's own) and the tunnel; on
// SIGTERM both children get SIGTERM and the tunnel stays up.
TEST_F(AppLaunchTest, SigtermStopsTheAgentAndTheRunnerAndLeavesTheTunnelUp) {
  const fs::path bundle = dir_.path() / "Tessal.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::copy_file(TESSAL_APP_BIN, bundle / "Contents/MacOS/Tessal");
  for (const char* name : {"tessal-agent", "TessalVM"}) {
    const fs::path log = dir_.path() / (std::string(name) + ".log");
    testing::writeExecutable(bundle / "Contents/Helpers" / name,
                             "#!/bin/sh\ntrap 'echo SIGTERM >> \"" + log.string() + "\"; exit 0' TERM\n"
                             "echo started >> \"" + log.string() + "\"\nwhile :; do sleep 1 & wait $!; done\n");
  }
  for (const char* image : {"Image", "initramfs.img"}) {
    fs::create_directories(bundle / "Contents/Resources/vm");
    testsupport::writeText(bundle / "Contents/Resources/vm" / image, "no kernel\n");
  }
  for (const char* tool : {"wireguard-go", "tunseal"}) {
    testing::writeExecutable(bundle / "Contents/Helpers" / tool, "#!/bin/sh\nexit 0\n");
  }
  {
    FileSecretStore secrets(places_.keychainsFolder());
    SessionStore(secrets).save({"access-1", "refresh-1", std::chrono::system_clock::now() + 3600s, {"user-1", std::nullopt}});
    EnrollmentStore(places_, secrets).save(testing::enrolledAsDevice0());
  }
  QProcess& app = launchRunningCopy({"--login-item"}, QString::fromStdString((bundle / "Contents/MacOS/Tessal").string()));
  auto logged = [&](const char* name, const char* line) {
    return testsupport::readText(dir_.path() / (std::string(name) + ".log")).find(line) != std::string::npos;
  };
  auto sent = [&](const char* method) {
    for (const auto& request : helper_.requests()) {
      if (nlohmann::json::parse(request, nullptr, false).value("method", "") == method) return true;
    }
    return false;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return logged("tessal-agent", "started") && logged("TessalVM", "started") &&
                                           sent("tunnelStart"); },
                              60000))
      << outputOf(app) << ::testing::PrintToString(requests()) << testsupport::readText(places_.appFolder() / "vm.log")
      << testsupport::readText(places_.appFolder() / "agent.log") << helper_.requests().size();

  ::kill(app.processId(), SIGTERM);
  EXPECT_EQ(exitOf(app), 0) << outputOf(app);
  EXPECT_TRUE(QTest::qWaitFor([&] { return logged("tessal-agent", "SIGTERM") && logged("TessalVM", "SIGTERM"); }, 30000));
  EXPECT_FALSE(sent("tunnelStop"));
}

}  // namespace
}  // namespace tessal::app
