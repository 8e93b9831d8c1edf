// scripts/run's browser set-up as root (scripts/root-browser.sh), with
// Debian's Chromium on a display of the test's own (Xvfb) and a new HOME that
// holds no handler of the test's: the app's opener then loads a page from a
// loopback server in that Chromium (the page's image reaches the server),
// and the end of the set-up gives the HOME back as it was, handlers of the
// user's own included.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <optional>

#include "Platform/desktop_url_opener.h"
#include "common/test_http_server.h"
#include "tests/integration/source_dir.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/app/xvfb_display.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int waitBound(std::chrono::milliseconds bound) { return static_cast<int>(testsupport::scaled(bound).count()); }

class RootBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the set-up applies to root alone";
    if (QStandardPaths::findExecutable("chromium").isEmpty()) GTEST_SKIP() << "no chromium (scripts/setup installs it)";
    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "no Xvfb (scripts/setup installs it)";
    fs::create_directories(home_);
    fs::create_directories(scratch_);
    xvfb_.emplace();
    ASSERT_FALSE(xvfb_->name().isEmpty()) << "Xvfb did not start";
    display_ = xvfb_->name().toStdString();
  }

  void TearDown() override {
    endBrowser();
    if (setUp_.state() != QProcess::NotRunning) {
      setUp_.kill();
      setUp_.waitForFinished();
    }
  }

  // Chromium's lock in its profile names the host and the browser's pid.
  void endBrowser() {
    std::error_code ec;
    const auto lock = fs::read_symlink(scratch_ / "chromium-profile/SingletonLock", ec).string();
    if (ec || lock.find('-') == std::string::npos) return;
    const pid_t browser = std::stoi(lock.substr(lock.rfind('-') + 1));
    ::kill(browser, SIGTERM);
    ASSERT_TRUE(testsupport::eventually([&] { return ::kill(browser, 0) != 0; }, 60s, 50ms));
  }

  testsupport::TempDir dir_;
  const fs::path home_ = dir_.path() / "home";
  const fs::path scratch_ = dir_.path() / "scratch";
  std::string display_;
  std::optional<testing::XvfbDisplay> xvfb_;  // a display of the test's own
  QProcess setUp_;
};

TEST_F(RootBrowserTest, ThePagesTheAppOpensLoadInChromiumAndTheHomeIsGivenBack) {
  tessal::testing::TestHttpServer server([](const tessal::testing::RecordedRequest& request) {
    if (request.target == "/") {
      return tessal::testing::httpAnswer(200, "<!doctype html><title>t</title><img src=\"/loaded.png\">", "text/html");
    }
    return tessal::testing::httpAnswer(404, "", "text/plain");
  });
  const QString page = QString::fromStdString("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  const auto loaded = [&] {
    for (const auto& request : server.requests()) {
      if (request.target == "/loaded.png") return true;
    }
    return false;
  };

  // The run's environment: the new HOME and the display, nothing of the
  // test's own to say which browser opens a page.
  testing::ScopedEnv envs[] = {
      {"HOME", home_.c_str()},       {"DISPLAY", display_.c_str()},     {"WAYLAND_DISPLAY", nullptr},
      {"BROWSER", nullptr},          {"XDG_CONFIG_HOME", nullptr},       {"XDG_DATA_HOME", nullptr},
      {"XDG_CONFIG_DIRS", nullptr},  {"XDG_DATA_DIRS", nullptr},         {"XDG_CURRENT_DESKTOP", nullptr},
      {"DESKTOP_SESSION", nullptr},  {"DBUS_SESSION_BUS_ADDRESS", nullptr},
  };
  // The set-up as scripts/run sources it; it undoes itself once told the run ends.
  const std::string script = tessal::testing::sourceDir() + "/scripts/root-browser.sh";
  setUp_.setProgram("bash");
  setUp_.setArguments(
      {"-c", "source \"$1\" && tessal_root_browser_start \"$2\" || exit 1; read -r _; tessal_root_browser_stop",
       "set-up", QString::fromStdString(script), QString::fromStdString(scratch_.string())});
  setUp_.start();
  QByteArray said;
  while (!said.contains('\n') && setUp_.waitForReadyRead(waitBound(30s))) said += setUp_.readAllStandardOutput();
  ASSERT_TRUE(said.startsWith("run: as root, Chromium starts only without its sandbox"))
      << said.toStdString() << setUp_.readAllStandardError().toStdString();

  DesktopUrlOpener opener;
  std::optional<QString> failure;
  opener.open(QUrl(page), [&](const QString& why) { failure = why; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return loaded() || failure.has_value(); }, waitBound(120s)));
  ASSERT_FALSE(failure) << failure->toStdString();

  // The run ends (its browser closed first): the HOME keeps no handler of
  // it, and the profile is gone.
  endBrowser();
  setUp_.write("\n");
  setUp_.closeWriteChannel();
  ASSERT_TRUE(setUp_.waitForFinished(waitBound(30s)));
  EXPECT_EQ(setUp_.exitCode(), 0) << setUp_.readAllStandardError().toStdString();
  const std::string list = testsupport::readText(home_ / ".config/mimeapps.list");
  EXPECT_EQ(list.find("x-scheme-handler/http"), std::string::npos) << list;
  EXPECT_FALSE(fs::exists(home_ / ".local/share/applications/tessal-run-chromium.desktop"));
  EXPECT_FALSE(fs::exists(scratch_ / "chromium-profile"));
}

// A handler the HOME named before the run is its handler again after it.
TEST_F(RootBrowserTest, AHandlerOfTheUsersOwnComesBackAtTheEnd) {
  const fs::path list = home_ / ".config/mimeapps.list";
  fs::create_directories(list.parent_path());
  const std::string own = "[Default Applications]\nx-scheme-handler/https=their-browser.desktop\n";
  std::ofstream(list) << own;
  const auto run = testsupport::runProgram(
      {"env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_DATA_HOME", "HOME=" + home_.string(), "DISPLAY=" + display_, "bash",
       "-c",
       "source \"$1\" && tessal_root_browser_start \"$2\" || exit 1; xdg-mime query default x-scheme-handler/https; "
       "tessal_root_browser_stop",
       "set-up", tessal::testing::sourceDir() + "/scripts/root-browser.sh", scratch_.string()},
      dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\ntessal-run-chromium.desktop\n"), std::string::npos) << run.out;
  EXPECT_EQ(testsupport::readText(list), own);
}

}  // namespace
}  // namespace tessal::app
