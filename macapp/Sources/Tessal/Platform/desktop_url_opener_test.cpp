#include "Platform/desktop_url_opener.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "tests/support/app/child_programs.h"
#include "tests/support/app/log_capture.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPage = "http://127.0.0.1:9/app/connect?state=s";
constexpr const char* kBrowserLine =
    "[10373:10373:1216/062749.939152:ERROR:zygote_host_impl_linux.cc(103)] Running as root without --no-sandbox is "
    "not supported. See https://crbug.com/638180.";

// The real xdg-open in its generic mode, in XDG folders of the test's own,
// so the machine's browsers are out of its reach.
class DesktopUrlOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& folder : {config_, data_ / "applications", empty_}) fs::create_directories(folder);
  }

  // A browser at `name` that writes `script`'s lines.
  fs::path browser(const std::string& name, const std::string& script) {
    testing::writeExecutable(dir_.path() / name, "#!/bin/sh\n" + script + "\n");
    return dir_.path() / name;
  }

  // The desktop's https handler runs `program` (xdg-open takes it where a
  // display is named).
  void handleHttpsWith(const fs::path& program) {
    std::ofstream(data_ / "applications/test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test\nExec=" << program.string() << " %U\n";
    std::ofstream(config_ / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n";
  }

  std::optional<QString> failureOf(DesktopUrlOpener& opener, const QString& page) {
    std::optional<QString> failure;
    opener.open(QUrl(page), [&](const QString& why) { failure = why; });
    if (!QTest::qWaitFor([&] { return failure.has_value(); }, 30000)) return std::nullopt;
    return failure;
  }

  testsupport::TempDir dir_;
  const fs::path config_ = dir_.path() / "config";
  const fs::path data_ = dir_.path() / "data";
  const fs::path empty_ = dir_.path() / "empty";
  testing::ScopedEnv envs_[10] = {
      {"XDG_CONFIG_HOME", config_.c_str()}, {"XDG_DATA_HOME", data_.c_str()}, {"XDG_CONFIG_DIRS", empty_.c_str()},
      {"XDG_DATA_DIRS", empty_.c_str()},    {"DISPLAY", nullptr},             {"WAYLAND_DISPLAY", nullptr},
      {"BROWSER", nullptr},                 {"XDG_CURRENT_DESKTOP", nullptr}, {"DESKTOP_SESSION", nullptr},
      {"DBUS_SESSION_BUS_ADDRESS", nullptr},
  };
};

// Where no browser opens, the cause is a clause of its own: xdg-open's
// reason without the address, or that the browser it started failed, never
// the browser's own line, which goes to the log with the rest.
TEST_F(DesktopUrlOpenerTest, WhereNoBrowserOpensItNamesTheCauseWithoutTheAddressOrABrowsersLine) {
  const fs::path failing = browser("failing", std::string("echo '") + kBrowserLine + "' >&2\nexit 1");
  const std::string noXdgOpen = (dir_.path() / "no-xdg-open").string();
  fs::create_directories(noXdgOpen);
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::pair<const char*, const char*>> env;
    QString cause;
    bool browserRan;
  } rows[] = {
      {"no browser at all", [] {}, {}, "xdg-open: no method available for opening it", false},
      {"a browser (BROWSER) that fails", [] {}, {{"BROWSER", failing.c_str()}},
       "xdg-open: no method available for opening it", true},
      {"the desktop's handler fails", [&] { handleHttpsWith(failing); },
       {{"DISPLAY", ":99"}, {"XDG_CURRENT_DESKTOP", "X-Generic"}},
       "xdg-open: the browser it started ended with an error", true},
      {"no xdg-open", [] {}, {{"PATH", noXdgOpen.c_str()}}, "xdg-open was not found", false},
  };
  const QString page = QStringLiteral("https://127.0.0.1:9/app/connect?state=s");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const auto& [name, value] : row.env) env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    testing::LogCapture log;
    DesktopUrlOpener opener;
    auto failure = failureOf(opener, page);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->toStdString(), row.cause.toStdString());
    std::ostringstream logged;
    for (const auto& line : testing::LogCapture::captured()) logged << line << "\n";
    EXPECT_EQ(logged.str().find(kBrowserLine) != std::string::npos, row.browserRan) << logged.str();
    EXPECT_EQ(logged.str().find(page.toStdString()), std::string::npos) << logged.str();
  }
}

// A browser gets the address, and its opener, in a session of its own,
// outlives the app: once the opener is gone, xdg-open still waits for the
// browser (a Ctrl-C to the app's terminal never reaches either), and it ends
// when the browser does, reported to nobody. What the browser writes all the
// while is held in a bounded file.
TEST_F(DesktopUrlOpenerTest, ABrowserGetsTheAddressAndItsOpenerOutlivesTheApp) {
  const fs::path started = dir_.path() / "started";
  const fs::path release = dir_.path() / "release";
  const fs::path finished = dir_.path() / "finished";
  const fs::path held = dir_.path() / "held";
  // Its parent (xdg-open) and session, from its /proc stat: "pid (comm) state ppid pgrp session".
  const std::string stat = "awk '{print $4, $6}' /proc/$$/stat";
  testing::ScopedEnv browserEnv(
      "BROWSER", browser("browser", testing::noteArguments(dir_.path() / "noted") + "\n" + stat + " > '" +
                                        started.string() + ".tmp' && mv '" + started.string() + ".tmp' '" +
                                        started.string() + "'\nwhile [ ! -e '" + release.string() +
                                        "' ]; do sleep 0.05; done\nhead -c 1048576 /dev/zero >&2\nstat -L -c '%b %B' /proc/$$/fd/2 > '" +
                                        held.string() + "'\n" + stat + " > '" + finished.string() + "'")
                     .c_str());
  testing::LogCapture log;
  auto opener = std::make_unique<DesktopUrlOpener>();
  std::optional<QString> failure;
  opener->open(QUrl(kPage), [&](const QString& why) { failure = why; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(started); }, 30000));
  EXPECT_EQ(testsupport::readText(dir_.path() / "noted"), std::string(kPage) + "\n");
  pid_t xdgOpen = 0;
  pid_t session = 0;
  std::istringstream(testsupport::readText(started)) >> xdgOpen >> session;
  EXPECT_NE(session, ::getsid(0)) << "the opener runs in the app's session";

  opener.reset();  // as the app quits
  std::ofstream(release.string()).flush();
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(finished) && !testsupport::readText(finished).empty(); }, 30000));
  pid_t parent = 0;
  std::istringstream(testsupport::readText(finished)) >> parent;
  EXPECT_EQ(parent, xdgOpen) << "xdg-open ended with the app";
  long long blocks = 0, blockSize = 0;
  std::istringstream(testsupport::readText(held)) >> blocks >> blockSize;
  EXPECT_LE(blocks * blockSize, 64 * 1024) << "a MiB the browser wrote is held whole";
  EXPECT_TRUE(QTest::qWaitFor([&] { return testing::gone(xdgOpen); }, 30000)) << "xdg-open is never reaped";
  EXPECT_FALSE(failure);
  EXPECT_EQ(testing::LogCapture::captured(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessal::app
