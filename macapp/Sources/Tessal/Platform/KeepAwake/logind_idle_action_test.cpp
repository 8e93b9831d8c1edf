#include "Platform/KeepAwake/logind_idle_action.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

// logind's settings as it reads them: the main file, then the drop-ins in
// the order of their names, an /etc one hiding the same name elsewhere;
// only [Login] counts, the last assignment it can read wins. One it cannot
// read it ignores (as logind 252 says, "Failed to parse handle action
// setting, ignoring"): an empty one, another case, quotes, a comment after
// the value.
TEST(LogindIdleActionTest, TheSettingThatHoldsIsTheLastLogindReads) {
  const char* debian = "[Login]\n#IdleAction=ignore\n#IdleActionSec=30min\n";
  struct Row {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<LogindIdleAction> found;
  } rows[] = {
      {"nothing", {}, std::nullopt},
      {"Debian's own file", {{"etc/systemd/logind.conf", debian}}, std::nullopt},
      {"the main file sets it",
       {{"etc/systemd/logind.conf", "[Login]\n  IdleAction = suspend \nIdleActionSec=30min\n"}},
       LogindIdleAction{"suspend", "/etc/systemd/logind.conf"}},
      {"another section's", {{"etc/systemd/logind.conf", "[Other]\nIdleAction=suspend\n[Login]\n"}}, std::nullopt},
      {"a drop-in after the main file",
       {{"etc/systemd/logind.conf", "[Login]\nIdleAction=suspend\n"},
        {"usr/lib/systemd/logind.conf.d/50-idle.conf", "[Login]\nIdleAction=ignore\n"}},
       LogindIdleAction{"ignore", "/usr/lib/systemd/logind.conf.d/50-idle.conf"}},
      {"drop-ins in the order of their names, across folders",
       {{"usr/lib/systemd/logind.conf.d/90-lock.conf", "[Login]\nIdleAction=lock\n"},
        {"etc/systemd/logind.conf.d/10-suspend.conf", "[Login]\nIdleAction=suspend\n"}},
       LogindIdleAction{"lock", "/usr/lib/systemd/logind.conf.d/90-lock.conf"}},
      {"an /etc drop-in hides the same name",
       {{"usr/lib/systemd/logind.conf.d/50-idle.conf", "[Login]\nIdleAction=suspend\n"},
        {"etc/systemd/logind.conf.d/50-idle.conf", "[Login]\n"}},
       std::nullopt},
      {"a file not named .conf", {{"etc/systemd/logind.conf.d/idle.conf.bak", "[Login]\nIdleAction=poweroff\n"}},
       std::nullopt},
      {"an empty assignment, ignored",
       {{"etc/systemd/logind.conf", "[Login]\nIdleAction=hibernate\n"},
        {"run/systemd/logind.conf.d/reset.conf", "[Login]\nIdleAction=\n"}},
       LogindIdleAction{"hibernate", "/etc/systemd/logind.conf"}},
      {"values logind cannot read, ignored",
       {{"etc/systemd/logind.conf", "[Login]\nIdleAction=suspend\n"},
        {"usr/lib/systemd/logind.conf.d/50-idle.conf",
         "[Login]\nIdleAction=ignor\nIdleAction=Ignore\nIdleAction=\"ignore\"\nIdleAction=ignore # awake\n"}},
       LogindIdleAction{"suspend", "/etc/systemd/logind.conf"}},
      {"nothing it can read", {{"etc/systemd/logind.conf", "[Login]\nIdleAction=suspnd\n"}}, std::nullopt},
  };
  for (const Row& row : rows) {
    testsupport::TempDir root;
    for (const auto& [file, text] : row.files) {
      fs::create_directories((root.path() / file).parent_path());
      testsupport::writeText(root.path() / file, text);
    }
    const auto found = logindIdleAction(root.path());
    EXPECT_EQ(found.has_value(), row.found.has_value()) << row.name;
    if (found && row.found) {
      EXPECT_EQ(found->action, row.found->action) << row.name;
      EXPECT_EQ(found->file, row.found->file) << row.name;
    }
  }
}

// Only what sleeps or ends the session counts: not ignore, nor lock, which
// locks the screen and leaves the computer running.
TEST(LogindIdleActionTest, OnlyActionsThatSleepOrEndTheSessionCount) {
  for (const char* action : {"poweroff", "reboot", "halt", "kexec", "suspend", "hibernate", "hybrid-sleep",
                             "suspend-then-hibernate", "sleep"}) {
    EXPECT_TRUE(sleepsOrEndsTheSession(action)) << action;
  }
  for (const char* action : {"ignore", "lock", "factory-reset", "secure-attention-key", "", "Suspend", "suspnd"}) {
    EXPECT_FALSE(sleepsOrEndsTheSession(action)) << action;
  }
}

// A drop-in of /etc read after the given one: its name sorts after that
// one's, byte for byte, as logind sorts them across folders, and never
// equals it (an /etc file of the same name would hide the other whole).
TEST(LogindIdleActionTest, TheLaterDropInSortsAfterTheOneItOverrides) {
  struct Row {
    const char* file;
    const char* dropIn;
  } rows[] = {
      {"/usr/lib/systemd/logind.conf.d/50-idle.conf", "/etc/systemd/logind.conf.d/99-tessal-idle.conf"},
      {"/run/systemd/logind.conf.d/99-tessal-idle.conf", "/etc/systemd/logind.conf.d/99-tessal-idle.tessal-idle.conf"},
      {"/usr/lib/systemd/logind.conf.d/zz-vendor.conf", "/etc/systemd/logind.conf.d/zz-vendor.tessal-idle.conf"},
      {"/usr/local/lib/systemd/logind.conf.d/99-z.conf", "/etc/systemd/logind.conf.d/99-z.tessal-idle.conf"},
  };
  for (const Row& row : rows) {
    const fs::path dropIn = laterDropIn(row.file);
    EXPECT_EQ(dropIn, row.dropIn) << row.file;
    EXPECT_GT(dropIn.filename().string(), fs::path(row.file).filename().string()) << row.file;
    // logind's own reading: the drop-in's ignore holds.
    testsupport::TempDir root;
    for (const auto& [file, text] : {std::pair{fs::path(row.file), "[Login]\nIdleAction=suspend\n"},
                                     std::pair{dropIn, "[Login]\nIdleAction=ignore\n"}}) {
      fs::create_directories((root.path() / file.relative_path()).parent_path());
      testsupport::writeText(root.path() / file.relative_path(), text);
    }
    EXPECT_EQ(logindIdleAction(root.path()), (LogindIdleAction{"ignore", dropIn})) << row.file;
  }
}

}  // namespace
}  // namespace tessal::app
