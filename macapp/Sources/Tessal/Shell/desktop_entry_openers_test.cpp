// The app's two desktop entries, the tessal: handler and the autostart
// entry, run through real openers in a home of the test's own: GLib (gio
// open for the handler, gio launch for the autostart entry) and xdg-open in
// its generic mode (a display set, no desktop named), which a plain window
// manager or Xvfb gets. The bundle's program is a script that notes its
// arguments.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/desktop_exec.h"
#include "Platform/launch_at_login.h"
#include "tests/support/app/child_programs.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCallback = "tessal://auth/callback?code=c1&state=s1";

class DesktopEntryOpenersTest : public ::testing::Test {
 protected:
  // A bundle under `folder` whose program notes its arguments, one a line.
  fs::path makeBundle(const std::string& folder) {
    const fs::path program = dir_.path() / folder / "Tessal.app/Contents/MacOS/Tessal";
    testing::writeExecutable(program, "#!/bin/sh\n" + testing::noteArguments(noted()) + "\n");
    return program;
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path noted() const { return dir_.path() / "noted"; }

  // Runs an opener in a session that names no desktop.
  testsupport::RunResult open(std::vector<std::string> argv) {
    std::vector<std::string> args{"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home().string(),
                                  "XDG_DATA_HOME=" + (home() / ".local/share").string(),
                                  "XDG_CONFIG_HOME=" + (home() / ".config").string(),
                                  "XDG_DATA_DIRS=" + (dir_.path() / "no-system-data").string(), "DISPLAY=:0"};
    args.insert(args.end(), argv.begin(), argv.end());
    return testsupport::runProgram(args, dir_.path());
  }
  // Installs an entry as the handler of `scheme`, as scripts/run does.
  void registerHandler(const std::string& name, const std::string& entry, const std::string& scheme) {
    fs::create_directories(home() / ".local/share/applications");
    testsupport::writeText(home() / ".local/share/applications" / name, entry);
    auto set = open({"xdg-mime", "default", name, "x-scheme-handler/" + scheme});
    ASSERT_EQ(set.status, 0) << set.err;
  }
  // The arguments the program got, once it ran (openers such as gio return
  // before their child does); empty when it did not run.
  std::vector<std::string> notedArguments() {
    for (int i = 0; i < 200 && !fs::exists(noted()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> out;
    std::istringstream in(testsupport::readText(noted()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(noted());
    return out;
  }

  testsupport::TempDir dir_;
};

// Bundle folders with a space and with "%", where the entry must quote or
// escape, and with "%" and "=" together (no word of the line may read as a
// variable to set); xdg-open's generic mode splits the line at white space
// and keeps "%%" as it is, so no Exec line that GLib accepts for them
// reaches it.
struct Place {
  const char* folder;
  bool genericXdgOpen;
};
constexpr Place kPlaces[] = {{"plain", true},         {"with space", false}, {"100%", false},
                             {"both %s here", false}, {"a=b%c", false}};

TEST_F(DesktopEntryOpenersTest, TheHandlerEntryHandsTheCallbackToTheApp) {
  for (const auto& place : kPlaces) {
    SCOPED_TRACE(place.folder);
    const fs::path program = makeBundle(place.folder);
    registerHandler("tessal.desktop", handlerDesktopEntry(program.string()), "tessal");
    auto validated = testsupport::runProgram(
        {"desktop-file-validate", (home() / ".local/share/applications/tessal.desktop").string()}, dir_.path());
    EXPECT_EQ(validated.status, 0) << validated.out << validated.err;

    auto gio = open({"gio", "open", kCallback});
    EXPECT_EQ(gio.status, 0) << gio.err;
    EXPECT_EQ(notedArguments(), std::vector<std::string>{kCallback});
    if (!place.genericXdgOpen) continue;
    auto xdg = open({"xdg-open", kCallback});
    EXPECT_EQ(xdg.status, 0) << xdg.out << xdg.err;
    EXPECT_EQ(notedArguments(), std::vector<std::string>{kCallback});
  }
}

TEST_F(DesktopEntryOpenersTest, TheAutostartEntryStartsTheAppAsALoginItem) {
  for (const auto& place : kPlaces) {
    SCOPED_TRACE(place.folder);
    const fs::path program = makeBundle(place.folder);
    LaunchAtLogin login(Places(home(), program.parent_path().parent_path().parent_path()), program);
    ASSERT_TRUE(login.setEnabled(true));
    auto gio = open({"gio", "launch", login.entryFile().string()});
    EXPECT_EQ(gio.status, 0) << gio.err;
    EXPECT_EQ(notedArguments(), std::vector<std::string>{"--login-item"});
    if (place.genericXdgOpen) {
      // xdg-open starts no entry by itself: the same Exec line as a handler
      // of a scheme of its own (it appends the address, having no %u).
      registerHandler("tessal-login.desktop",
                      testsupport::readText(login.entryFile()) + "MimeType=x-scheme-handler/tessal-login;\n",
                      "tessal-login");
      auto xdg = open({"xdg-open", "tessal-login:start"});
      EXPECT_EQ(xdg.status, 0) << xdg.out << xdg.err;
      EXPECT_EQ(notedArguments(), (std::vector<std::string>{"--login-item", "tessal-login:start"}));
    }
    ASSERT_TRUE(login.setEnabled(false));
  }
}

}  // namespace
}  // namespace tessal::app
