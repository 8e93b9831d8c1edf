#include "Platform/launchctl_program.h"

#include <gtest/gtest.h>

#include "tests/support/app/fake_places.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

TEST(LaunchctlProgramTest, SettingThenSystemToolThenBundleStandIn) {
  testing::FakePlaces fake;
  const fs::path system = fake.root() / "bin-launchctl";
  const fs::path bundled = fake.places().bundleHelpers() / "launchctl";
  struct Case {
    const char* name;
    const char* setting;  // nullptr: unset
    bool systemToolExists;
    fs::path want;
  };
  const Case cases[] = {
      {"setting wins", "/opt/x/launchctl", true, "/opt/x/launchctl"},
      {"unset, system tool", nullptr, true, system},
      {"empty counts as unset", "", true, system},
      {"no system tool", nullptr, false, bundled},
      {"empty, no system tool", "", false, bundled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the variable for this case, or leaves it unset for nullptr.
    testing::ScopedEnv env("TESSAL_LAUNCHCTL", c.setting);
    std::error_code ec;
    fs::remove(system, ec);
    if (c.systemToolExists) testsupport::writeText(system, "");
    EXPECT_EQ(launchctlProgram(fake.places(), system), c.want);
  }
}

}  // namespace
}  // namespace tessal::app
