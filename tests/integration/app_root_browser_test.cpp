// scripts/run's browser as root (scripts/root-browser.sh), with Debian's
// Chromium on a display of the test's own (Xvfb) and a new HOME, whose path
// holds a space: where the HOME's browser is Chromium or none, the app's
// opener gets a BROWSER of the run's own and loads a page from a loopback
// server in that Chromium (the page's image reaches the server); the HOME's
// settings stay as they were before, during and after the run, a run
// killed with SIGKILL included.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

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

std::string script() { return tessal::testing::sourceDir() + "/scripts/root-browser.sh"; }

class RootBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the choice applies to root alone";
    if (QStandardPaths::findExecutable("chromium").isEmpty()) GTEST_SKIP() << "no chromium (scripts/setup installs it)";
    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "no Xvfb (scripts/setup installs it)";
    fs::create_directories(home_ / ".config");
    fs::create_directories(home_ / ".local/share/applications");
    fs::create_directory(private_);
    fs::permissions(private_, fs::perms::owner_all, fs::perm_options::replace);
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
    const auto lock = fs::read_symlink(private_ / "chromium-profile/SingletonLock", ec).string();
    if (ec || lock.find('-') == std::string::npos) return;
    const pid_t browser = std::stoi(lock.substr(lock.rfind('-') + 1));
    ::kill(browser, SIGTERM);
    // The opener started it, and reaps it on the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ::kill(browser, 0) != 0; }, waitBound(60s)));
  }

  // The HOME's own choice of browsers, a list value among them, in a
  // mimeapps.list that is a link to a file of mode 0600.
  void homeNames(const std::string& defaults) {
    const fs::path file = home_ / "dotfiles/mimeapps.list";
    fs::create_directories(file.parent_path());
    testsupport::writeText(file, "[Default Applications]\n" + defaults + "text/plain=editor.desktop;\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    fs::create_symlink("../dotfiles/mimeapps.list", home_ / ".config/mimeapps.list");
  }

  // What says which program opens a type here: mimeapps.list (its link,
  // its file's mode, its bytes) and the HOME's desktop entries.
  std::string homeSettings() const {
    const fs::path list = home_ / ".config/mimeapps.list";
    std::ostringstream out;
    std::error_code ec;
    out << "link " << fs::read_symlink(list, ec).string() << "\n";
    struct stat st {};
    if (::stat(list.c_str(), &st) == 0) out << "mode " << std::oct << (st.st_mode & 07777) << std::dec << "\n";
    out << testsupport::readText(list);
    for (const auto& entry : fs::recursive_directory_iterator(home_ / ".local/share/applications")) {
      out << "entry " << entry.path().string() << "\n" << testsupport::readText(entry.path());
    }
    return out.str();
  }

  // The run's environment, for this test and what it starts: the new HOME
  // and the display, nothing of the test's own to say which browser opens
  // a page.
  std::vector<std::unique_ptr<testing::ScopedEnv>> runEnvironment() const {
    const std::pair<const char*, const char*> values[] = {
        {"HOME", home_.c_str()},      {"DISPLAY", display_.c_str()},     {"WAYLAND_DISPLAY", nullptr},
        {"BROWSER", nullptr},         {"XDG_CONFIG_HOME", nullptr},      {"XDG_DATA_HOME", nullptr},
        {"XDG_CONFIG_DIRS", nullptr}, {"XDG_DATA_DIRS", nullptr},        {"XDG_CURRENT_DESKTOP", nullptr},
        {"DESKTOP_SESSION", nullptr}, {"DBUS_SESSION_BUS_ADDRESS", nullptr},
    };
    std::vector<std::unique_ptr<testing::ScopedEnv>> set;
    for (const auto& [name, value] : values) set.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    return set;
  }

  testsupport::TempDir dir_;
  const fs::path home_ = dir_.path() / "a home";
  const fs::path private_ = dir_.path() / "private";
  std::string display_;
  std::optional<testing::XvfbDisplay> xvfb_;  // a display of the test's own
  QProcess setUp_;
};

TEST_F(RootBrowserTest, ThePagesTheAppOpensLoadInChromiumAndTheHomeStaysAsItWasAfterAKilledRun) {
  homeNames("x-scheme-handler/https=chromium.desktop;\n");
  const std::string before = homeSettings();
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

  const auto env = runEnvironment();
  // The choice as scripts/run makes it; the run then lasts until it is killed.
  setUp_.setProgram("bash");
  setUp_.setArguments({"-c",
                       "source \"$1\" && tessal_root_browser_choose \"$2\" || exit 1; printf '%s\\n' "
                       "\"$tessal_root_browser\"; read -r _",
                       "set-up", QString::fromStdString(script()), QString::fromStdString(private_.string())});
  setUp_.start();
  QByteArray said;
  while (said.count('\n') < 2 && setUp_.waitForReadyRead(waitBound(30s))) said += setUp_.readAllStandardOutput();
  const QList<QByteArray> lines = said.split('\n');
  ASSERT_GE(lines.size(), 2) << said.toStdString() << setUp_.readAllStandardError().toStdString();
  EXPECT_EQ(lines[0].toStdString(),
            "run: as root, Chromium starts only without its sandbox: Tessal's own pages open in such a Chromium, "
            "with a profile of its own in " + private_.string() + "/chromium-profile; close that browser when you "
            "are done. Other programs' links and this HOME's settings stay as they are.");

  testing::ScopedEnv browserEnv("BROWSER", lines[1].constData());
  DesktopUrlOpener opener;
  std::optional<QString> failure;
  opener.open(QUrl(page), [&](const QString& why) { failure = why; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return loaded() || failure.has_value(); }, waitBound(120s)));
  ASSERT_FALSE(failure) << failure->toStdString();
  EXPECT_TRUE(fs::exists(private_ / "chromium-profile")) << "the profile is the run's own";
  EXPECT_FALSE(fs::exists(home_ / ".config/chromium")) << "so are Chromium's crash reports";
  EXPECT_EQ(homeSettings(), before) << "while the run lasts";

  setUp_.kill();  // SIGKILL: nothing of the run's own runs after it
  ASSERT_TRUE(setUp_.waitForFinished(waitBound(30s)));
  EXPECT_EQ(homeSettings(), before) << "after a killed run";
  const auto https = testsupport::runProgram({"xdg-mime", "query", "default", "x-scheme-handler/https"}, dir_.path());
  EXPECT_EQ(https.out, "chromium.desktop\n") << "the HOME's own browser";

  // Once the browser is closed, the run's end leaves its folder empty, so
  // the folder itself goes.
  endBrowser();
  const auto left = testsupport::runProgram(
      {"bash", "-c", "source \"$1\" && tessal_root_browser_leave \"$2\"", "leave", script(), private_.string()},
      dir_.path());
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_TRUE(fs::is_empty(private_)) << "the browser's profile and its own settings go";
}

// Which HOMEs get the run's Chromium: those whose browser is Chromium or
// none. Any other browser the HOME names, a BROWSER of the user's own, and a
// profile folder that is not the run's alone keep everything as it is; and
// the choice never changes the HOME.
TEST_F(RootBrowserTest, OnlyAHomeWithoutABrowserOfItsOwnGetsTheRunsChromium) {
  const fs::path other = home_ / ".local/share/applications/their-browser.desktop";
  testsupport::writeText(other, "[Desktop Entry]\nType=Application\nName=Theirs\nExec=/bin/true %u\n");
  const fs::path open = dir_.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  const fs::path link = dir_.path() / "link";
  fs::create_directory_symlink(private_, link);
  const fs::path foreign = dir_.path() / "foreign";
  fs::create_directory(foreign);
  fs::permissions(foreign, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const auto env = runEnvironment();
  const struct {
    const char* name;
    const char* defaults;
    fs::path folder;
    const char* browser;
    bool chosen;
  } rows[] = {
      {"no browser named", "", private_, "", true},
      {"Chromium, in a list", "x-scheme-handler/http=chromium.desktop;\nx-scheme-handler/https=chromium.desktop;\n",
       private_, "", true},
      {"a browser of its own", "x-scheme-handler/https=their-browser.desktop;chromium.desktop;\n", private_, "",
       false},
      {"a browser of its own for http", "x-scheme-handler/http=their-browser.desktop\n", private_, "", false},
      {"BROWSER of the user's", "", private_, "their-browser", false},
      {"a folder others may enter", "", open, "", false},
      {"a link to the folder", "", link, "", false},
      {"another user's folder", "", foreign, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_ / "dotfiles");
    fs::remove(home_ / ".config/mimeapps.list");
    homeNames(row.defaults);
    const std::string before = homeSettings();
    const auto run = testsupport::runProgram(
        {"env", std::string("BROWSER=") + row.browser, "bash", "-c",
         "source \"$1\" && tessal_root_browser_choose \"$2\"; echo \"status $?\"; printf '%s\\n' "
         "\"$tessal_root_browser\"",
         "set-up", script(), row.folder.string()},
        dir_.path());
    if (row.chosen) {
      EXPECT_NE(run.out.find("status 0\n"), std::string::npos) << run.out << run.err;
      EXPECT_NE(run.out.find("--no-sandbox '--user-data-dir=" + private_.string() + "/chromium-profile'"),
                std::string::npos)
          << run.out;
    } else {
      EXPECT_EQ(run.out, "status 1\n\n") << run.err;
    }
    EXPECT_EQ(homeSettings(), before);
  }
}

}  // namespace
}  // namespace tessal::app
