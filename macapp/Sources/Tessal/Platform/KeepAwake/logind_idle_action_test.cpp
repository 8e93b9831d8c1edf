#include "Platform/KeepAwake/logind_idle_action.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

// logind's settings as it reads them: the main file, then the drop-ins in
// the order of their names, an /etc one hiding the same name elsewhere;
// only [Login] counts, the last assignment wins, an empty one resets.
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
      {"an empty assignment resets",
       {{"etc/systemd/logind.conf", "[Login]\nIdleAction=hibernate\n"},
        {"run/systemd/logind.conf.d/reset.conf", "[Login]\nIdleAction=\n"}},
       std::nullopt},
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

}  // namespace
}  // namespace tessal::app
