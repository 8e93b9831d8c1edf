/*
 * Checks the layout Places derives from fixed roots and how the desktop folder follows the user's
 * user-dirs file. It also checks that ensureAppFolder makes only the app folder, makes it private,
 * and fails when a file sits where a parent folder must go.
 */
#include "Core/places.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/app/fake_places.h"
#include "tests/support/app/file_modes.h"

namespace tessal::app {
namespace {

TEST(PlacesTest, FoldersUnderHomeAndInTheBundle) {
  // No user-dirs file exists under this home, so the desktop falls back to "Desktop".
  Places places("/home/u", "/opt/Tessal.app");
  EXPECT_EQ(places.appFolder(), "/home/u/Library/Application Support/tessalapp.macapp");
  EXPECT_EQ(places.agentDataFolder(), "/home/u/Library/Application Support/tessal");
  EXPECT_EQ(places.launchAgentsFolder(), "/home/u/Library/LaunchAgents");
  EXPECT_EQ(places.logsFolder(), "/home/u/Library/Logs/tessal");
  EXPECT_EQ(places.desktopFolder(), "/home/u/Desktop");
  EXPECT_EQ(places.userConfigFile(), "/home/u/.config/tessal-macapp/config.json");
  EXPECT_EQ(places.bundleHelpers(), "/opt/Tessal.app/Contents/Helpers");
  EXPECT_EQ(places.bundleResources(), "/opt/Tessal.app/Contents/Resources");
}

// The desktop folder is the one the user's XDG user-dirs name.
TEST(PlacesTest, DesktopFolderFollowsTheUsersDirs) {
  // A null file means none is written; in each other row, the string is the whole user-dirs file.
  const struct {
    const char* file;
    const char* want;  // under the home folder unless absolute
  } rows[] = {
      {nullptr, "Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "Schreibtisch"},
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", "Desktop"},  // the home itself: disabled
      {"XDG_DESKTOP_DIR=\"relative\"\n", "Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/../elsewhere\"\n", "Desktop"},
      {"XDG_DESKTOP_DIRX=\"$HOME/No\"\n", "Desktop"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file ? row.file : "no file");
    testing::FakePlaces fake;
    const auto home = fake.places().home();
    // The .config folder is made first so that writing the file has a parent.
    std::filesystem::create_directories(home / ".config");
    if (row.file) testsupport::writeText(home / ".config/user-dirs.dirs", row.file);
    const std::filesystem::path want(row.want);
    EXPECT_EQ(fake.places().desktopFolder(), want.is_absolute() ? want : home / want);
  }
}

TEST(PlacesTest, AppFolderIsCreatedPrivate) {
  testing::FakePlaces fake;
  // Under umask 022 a requested 0700 survives unchanged, so the mode check below sees what
  // makePrivateFolder chose.
  auto folder = [&] {
    testing::UmaskGuard umask(022);
    return fake.places().ensureAppFolder();
  }();
  ASSERT_TRUE(folder) << folder.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Only the app folder is made, not its sibling agent data folder.
  EXPECT_FALSE(std::filesystem::exists(fake.places().agentDataFolder()));
  EXPECT_TRUE(fake.places().ensureAppFolder());  // an existing folder is fine

  testsupport::writeText(fake.places().home() / "Library/Application Support/blocked", "");
  // Home is a regular file here, so making the app folder's parents under it fails.
  Places blocked(fake.places().home() / "Library/Application Support/blocked", "");
  EXPECT_FALSE(blocked.ensureAppFolder());
}

}  // namespace
}  // namespace tessal::app
