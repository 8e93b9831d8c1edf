#include "Platform/desktop_url_opener.h"

#include <gtest/gtest.h>

#include <QTest>
#include <filesystem>
#include <optional>

#include "tests/support/app/child_programs.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPage = "http://127.0.0.1:9/app/connect?state=s";

// The real xdg-open in its generic mode, in XDG folders of the test's own
// and with no display, so the machine's browsers are out of its reach:
// first no browser at all, then BROWSER naming one that notes the address.
TEST(DesktopUrlOpenerTest, WhereNoBrowserOpensItSaysWhyAndABrowserGetsTheAddress) {
  testsupport::TempDir dir;
  const fs::path noted = dir.path() / "noted";
  testing::writeExecutable(dir.path() / "browser", "#!/bin/sh\n" + testing::noteArguments(noted) + "\n");
  const fs::path config = dir.path() / "config";
  const fs::path data = dir.path() / "data";
  const std::string empty = (dir.path() / "empty").string();
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  fs::create_directories(empty);
  testing::ScopedEnv envs[] = {
      {"XDG_CONFIG_HOME", config.c_str()}, {"XDG_DATA_HOME", data.c_str()},  {"XDG_CONFIG_DIRS", empty.c_str()},
      {"XDG_DATA_DIRS", empty.c_str()},    {"DISPLAY", nullptr},             {"WAYLAND_DISPLAY", nullptr},
      {"BROWSER", nullptr},                {"XDG_CURRENT_DESKTOP", nullptr}, {"DESKTOP_SESSION", nullptr},
  };

  DesktopUrlOpener opener;
  std::optional<QString> failure;
  opener.open(QUrl(kPage), [&](const QString& why) { failure = why; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return failure.has_value(); }, 30000));
  EXPECT_TRUE(failure->contains("no method available")) << failure->toStdString();

  // The same with a browser: BROWSER, which xdg-open takes without a display.
  testing::ScopedEnv browser("BROWSER", (dir.path() / "browser").c_str());
  failure.reset();
  opener.open(QUrl(kPage), [&](const QString& why) { failure = why; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(noted); }, 30000));
  EXPECT_EQ(testsupport::readText(noted), std::string(kPage) + "\n");
  EXPECT_TRUE(QTest::qWaitFor([&] { return opener.findChildren<QObject*>().isEmpty(); }, 30000));
  EXPECT_FALSE(failure) << failure->toStdString();
}

}  // namespace
}  // namespace tessal::app
