/*
 * Tests the autostart entry against a home inside a temporary folder. It checks the exact text and
 * mode written, that a repeated enable leaves the file alone, and that Hidden=true reads as off.
 * It also checks that each failing write step returns an error naming the path, and how program
 * paths are quoted on the Exec line. The fixture makes a fresh LaunchAtLogin for each call over
 * the same folder.
 */
#include "Platform/launch_at_login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/app/file_modes.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

class LaunchAtLoginTest : public ::testing::Test {
 protected:
  // Only the home from Places decides where the entry goes; the bundle path is just filled in.
  LaunchAtLogin login(const fs::path& program = "/opt/Tessal.app/Contents/MacOS/Tessal") {
    return LaunchAtLogin(Places(dir.path() / "home", dir.path() / "Tessal.app"), program);
  }
  fs::path entry() const { return dir.path() / "home/.config/autostart/tessal.desktop"; }
  void place(const std::string& content) {
    fs::create_directories(entry().parent_path());
    std::ofstream(entry()) << content;
  }
  // The whole "Exec=..." line, from after the newline before it up to the next newline; empty when
  // there is no such line.
  std::string execLine() {
    const auto text = testsupport::readText(entry());
    const auto start = text.find("\nExec=");
    if (start == std::string::npos) return {};
    return text.substr(start + 1, text.find('\n', start + 1) - start - 1);
  }

  testsupport::TempDir dir;
};

TEST_F(LaunchAtLoginTest, EnablingWritesTheEntryOnceAndDisablingRemovesIt) {
  // With umask 022 the 0644 asked for survives unchanged, so the mode check does not depend on the
  // runner's umask.
  testing::UmaskGuard umask(022);
  auto item = login();
  EXPECT_FALSE(item.isEnabled());
  ASSERT_TRUE(item.setEnabled(true));
  EXPECT_TRUE(item.isEnabled());
  EXPECT_EQ(testsupport::readText(entry()),
            "[Desktop Entry]\nType=Application\nName=Tessal\n"
            "Exec=/opt/Tessal.app/Contents/MacOS/Tessal --login-item\nTerminal=false\n");
  EXPECT_EQ(testing::modeOf(entry()), 0644u);

  // A second enable leaves the very same file (a rewrite would be a new inode).
  struct stat before {};
  struct stat after {};
  ASSERT_EQ(::stat(entry().c_str(), &before), 0);
  ASSERT_TRUE(item.setEnabled(true));
  ASSERT_EQ(::stat(entry().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  ASSERT_TRUE(item.setEnabled(false));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(item.isEnabled());
  // The second disable finds no file, counts as already off, and succeeds.
  EXPECT_TRUE(item.setEnabled(false));
}

TEST_F(LaunchAtLoginTest, AnEntryMarkedHiddenCountsAsOff) {
  const struct {
    const char* name;
    std::string content;
    bool enabled;
  } cases[] = {
      {"plain", "[Desktop Entry]\nExec=Tessal\n", true},
      {"hidden", "[Desktop Entry]\nExec=Tessal\nHidden=true\n", false},
      {"hidden with spaces", "[Desktop Entry]\nHidden = true\r\nExec=Tessal\n", false},
      {"hidden false", "[Desktop Entry]\nHidden=false\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes the user's file first, and the loop removes it at the end.
    place(c.content);
    auto item = login();
    EXPECT_EQ(item.isEnabled(), c.enabled);
    if (!c.enabled) {
      // Disabling what is off leaves the user's file alone; enabling replaces it.
      ASSERT_TRUE(item.setEnabled(false));
      EXPECT_EQ(testsupport::readText(entry()), c.content);
      ASSERT_TRUE(item.setEnabled(true));
      EXPECT_TRUE(item.isEnabled());
      EXPECT_EQ(execLine(), "Exec=/opt/Tessal.app/Contents/MacOS/Tessal --login-item");
    }
    fs::remove(entry());
  }
}

TEST_F(LaunchAtLoginTest, AFailedWriteIsAnError) {
  const auto autostart = entry().parent_path();
  const struct {
    const char* name;
    bool needsNonRoot;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"a file where the folder goes", false,
       [&] {
         // A plain file where the autostart folder goes makes creating the folder fail.
         fs::create_directories(autostart.parent_path());
         std::ofstream(autostart) << "x";
       },
       "mkdir " + autostart.string() + ": "},
      {"a folder where the entry goes", false, [&] { fs::create_directories(entry()); },
       "rename " + entry().string() + ": "},
      {"a read-only folder", true,
       [&] {
         // With only read and search rights on the folder, creating a file inside it fails, so the
         // error starts with open and the folder's path.
         fs::create_directories(autostart);
         fs::permissions(autostart, fs::perms::owner_read | fs::perms::owner_exec);
       },
       "open " + autostart.string() + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && ::geteuid() == 0) continue;  // root writes anyway
    c.arrange();
    auto item = login();
    const auto done = item.setEnabled(true);
    ASSERT_FALSE(done);
    // rfind with position 0 checks only that the message begins with the expected text, since the
    // system's reason after it varies.
    EXPECT_EQ(done.error().message().rfind(c.error, 0), 0u) << done.error().message();
    // A failed enable leaves nothing that reads as on.
    EXPECT_FALSE(item.isEnabled());
    std::error_code ignored;
    // Write rights come back before the removal so the next case starts from an empty home. Errors
    // are ignored because the folder may not exist.
    fs::permissions(autostart, fs::perms::owner_all, ignored);
    fs::remove_all(dir.path() / "home");
  }
}

// Spaces, a dollar sign or a backslash bring quotes with escapes. A percent sign is doubled and
// the path is passed through /bin/sh -c, as the expected lines show.
TEST_F(LaunchAtLoginTest, TheProgramPathIsQuotedOnlyWhereTheExecKeyRequiresIt) {
  const struct {
    std::string program;
    std::string exec;
  } cases[] = {
      {"/opt/Tessal.app/Contents/MacOS/Tessal", "/opt/Tessal.app/Contents/MacOS/Tessal"},
      {"/home/a b/Tessal.app/Contents/MacOS/Tessal", R"("/home/a b/Tessal.app/Contents/MacOS/Tessal")"},
      {"/home/$me/Tessal", R"("/home/\\$me/Tessal")"},
      {R"(/home/back\slash/Tessal)", R"("/home/back\\\\slash/Tessal")"},
      {"/home/100%/Tessal", R"(/bin/sh -c "exec \\"\\$0\\" \\"\\$@\\"" /home/100%%/Tessal)"},
      {"/home/a b%/Tessal", R"(/bin/sh -c "exec \\"\\$0\\" \\"\\$@\\"" "/home/a b%%/Tessal")"},
      {"/home/a=b%/Tessal", R"(/bin/sh -c "exec \\"\\$0\\" \\"\\$@\\"" /home/a=b%%/Tessal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto item = login(c.program);
    ASSERT_TRUE(item.setEnabled(true));
    EXPECT_EQ(execLine(), "Exec=" + c.exec + " --login-item");
    // Disabling after each case removes the file, so the next enable writes afresh instead of
    // being skipped as already on.
    ASSERT_TRUE(item.setEnabled(false));
  }
}

}  // namespace
}  // namespace tessal::app
