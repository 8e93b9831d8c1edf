// scripts/run's handler of tessal: addresses (scripts/tessal-handler.sh),
// with the real xdg-mime and xdg-open in a new HOME whose path holds a
// space: the user's own mimeapps.list stays as it was (a link, its mode, its
// bytes), and an address handed to xdg-open, as a browser hands the
// sign-in's back, reaches the entry rather than the BROWSER fallback.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/integration/source_dir.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode, fs::perm_options::replace);
}

class RunHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tt::runProgram({"sh", "-c", "command -v xdg-open && command -v xdg-mime"}, scratch_.path()).status != 0) {
      GTEST_SKIP() << "no xdg-utils (scripts/setup installs it)";
    }
    fs::create_directories(home_);
    fs::create_directories(private_);
    fs::permissions(private_, fs::perms::owner_all, fs::perm_options::replace);
    // The handler's entry runs a script that notes the address it got; the
    // BROWSER fallback notes its own.
    writeFile(scratch_.path() / "handler", "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" + (scratch_.path() / "handled").string() + "'\n",
              fs::perms(0755));
    writeFile(scratch_.path() / "browser", "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" + (scratch_.path() / "browsed").string() + "'\n",
              fs::perms(0755));
    writeFile(entry_,
              "[Desktop Entry]\nType=Application\nName=Tessal\nExec=" + (scratch_.path() / "handler").string() +
                  " %u\nTerminal=false\nMimeType=x-scheme-handler/tessal;\n",
              fs::perms(0644));
  }

  // Runs `script` with scripts/tessal-handler.sh sourced, in the HOME alone.
  tt::RunResult shell(const std::string& script) {
    const std::string source = tessal::testing::sourceDir() + "/scripts/tessal-handler.sh";
    return tt::runProgram({"env", "-i", "HOME=" + home_.string(), "PATH=/usr/local/bin:/usr/bin:/bin", "DISPLAY=:99",
                           "BROWSER=" + (scratch_.path() / "browser").string(), "bash", "-c",
                           "source \"$1\"; shift; " + script, "bash", source, private_.string(), entry_.string()},
                          scratch_.path());
  }

  tt::TempDir scratch_;
  fs::path home_ = scratch_.path() / "a home";
  fs::path private_ = scratch_.path() / "private";
  fs::path entry_ = scratch_.path() / "tessal.desktop";
};

TEST_F(RunHandlerTest, TheSignInComesBackToTheEntryAndTheUsersListStaysAsItWas) {
  // The user's own list, a link to a file of mode 0640 that names their
  // browser.
  const fs::path own = home_ / "dotfiles/mimeapps.list";
  const std::string ownText = "[Default Applications]\nx-scheme-handler/https=firefox-esr.desktop;\n";
  writeFile(own, ownText, fs::perms(0640));
  fs::create_directories(home_ / ".config");
  fs::create_symlink("../dotfiles/mimeapps.list", home_ / ".config/mimeapps.list");

  for (int run = 0; run < 2; ++run) {  // a returning run too
    SCOPED_TRACE(run);
    auto registered = shell("tessal_register_handler \"$2\" && xdg-mime query default x-scheme-handler/tessal");
    ASSERT_EQ(registered.status, 0) << registered.err;
    EXPECT_EQ(registered.out, "tessal.desktop\n") << registered.err;
    EXPECT_TRUE(fs::is_symlink(home_ / ".config/mimeapps.list"));
    EXPECT_EQ(readFile(own), ownText);
    EXPECT_EQ(fs::status(own).permissions(), fs::perms(0640));
  }

  auto opened = shell(
      "tessal_opener_data_home \"$1\" && [ -n \"$tessal_data_home\" ] && "
      "XDG_DATA_HOME=$tessal_data_home xdg-open 'tessal://auth/callback?code=c&state=s'");
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(readFile(scratch_.path() / "handled"), "tessal://auth/callback?code=c&state=s\n") << opened.err;
  EXPECT_FALSE(fs::exists(scratch_.path() / "browsed")) << readFile(scratch_.path() / "browsed");
}

TEST_F(RunHandlerTest, AnEarlierTessalLineOfTheApplicationsListIsReplacedInPlace) {
  const fs::path list = home_ / ".local/share/applications/mimeapps.list";
  writeFile(list,
            "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\n"
            "x-scheme-handler/tessal=gone.desktop\ntext/html=viewer.desktop\n",
            fs::perms(0600));
  auto registered = shell("tessal_register_handler \"$2\" && xdg-mime query default x-scheme-handler/tessal");
  ASSERT_EQ(registered.status, 0) << registered.err;
  EXPECT_EQ(registered.out, "tessal.desktop\n") << registered.err;
  EXPECT_EQ(readFile(list),
            "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\n"
            "x-scheme-handler/tessal=tessal.desktop\ntext/html=viewer.desktop\n");
  EXPECT_EQ(fs::status(list).permissions(), fs::perms(0600));
}

// The user's own list is changed only where a handler is named in place of
// Tessal's, and the run says so once xdg-mime answers Tessal's; where the
// query names none (here an entry whose program is missing, under a HOME
// whose path xdg-mime splits), the list stays as it was and the run says the
// sign-in may not come back.
TEST_F(RunHandlerTest, TheUsersListChangesOnlyWhereItNamesAnotherHandler) {
  const fs::path own = home_ / "dotfiles/mimeapps.list";
  const fs::path link = home_ / ".config/mimeapps.list";
  writeFile(home_ / ".local/share/applications/other.desktop",
            "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n", fs::perms(0644));
  const struct {
    const char* name;
    std::string ownText;
    std::string entryProgram;
    bool changed;
    std::string said;
  } rows[] = {
      {"another handler named", "[Default Applications]\nx-scheme-handler/tessal=other.desktop\n",
       (scratch_.path() / "handler").string(), true,
       "run: tessal: addresses went to other.desktop; this HOME's mimeapps.list now sends them to Tessal\n"},
      {"no handler named", "[Default Applications]\nx-scheme-handler/https=firefox-esr.desktop;\n",
       "/nonexistent/tessal", false,
       "run: xdg-mime does not name Tessal's entry for tessal: addresses (it names none), so the browser's sign-in "
       "may not come back to the app; docs/desktop-app.md says how to set it by hand\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_ / ".local/share/applications/mimeapps.list");
    fs::remove(link);
    writeFile(own, row.ownText, fs::perms(0640));
    fs::create_directories(link.parent_path());
    fs::create_symlink("../dotfiles/mimeapps.list", link);
    writeFile(entry_,
              "[Desktop Entry]\nType=Application\nName=Tessal\nExec=" + row.entryProgram +
                  " %u\nMimeType=x-scheme-handler/tessal;\n",
              fs::perms(0644));
    auto registered = shell("tessal_register_handler \"$2\"");
    EXPECT_EQ(registered.status, 0) << registered.err;
    EXPECT_EQ(registered.err, row.said);
    EXPECT_EQ(!fs::is_symlink(link), row.changed);
    if (!row.changed) EXPECT_EQ(readFile(own), row.ownText);
  }
}

TEST_F(RunHandlerTest, AHomeWithoutWhiteSpaceNeedsNoLink) {
  const fs::path plain = scratch_.path() / "plain";
  fs::create_directories(plain);
  auto chosen = tt::runProgram({"env", "-i", "HOME=" + plain.string(), "PATH=/usr/bin:/bin", "bash", "-c",
                                "source \"$1\"; tessal_opener_data_home \"$2\" && printf '[%s]' \"$tessal_data_home\"",
                                "bash", tessal::testing::sourceDir() + "/scripts/tessal-handler.sh", private_.string()},
                               scratch_.path());
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(chosen.out, "[]");
  EXPECT_FALSE(fs::exists(private_ / "data-home"));
}

}  // namespace
