#include "Views/Home/machine_facts.h"

#include <gtest/gtest.h>

#include "tests/support/app/fixed_mac_facts.h"

namespace tessal::app {
namespace {

// The system beside the chip is the one os-release names, never macOS.
TEST(MachineFactsTest, OsTextNamesTheSystemOfThisMachine) {
  struct Row {
    const char* name;
    const char* osRelease;
    const char* want;
  };
  const Row rows[] = {
      {"Debian 12", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n", "Example CPU · Debian GNU/Linux 12"},
      {"a Debian family member", "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"24.04\"\n",
       "Example CPU · Ubuntu 24.04"},  // its own version, not a truncated one
      // Testing has no VERSION_ID: never "0".
      {"Debian testing",
       "PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nNAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=trixie\nID=debian\n",
       "Example CPU · Debian GNU/Linux trixie"},
      {"Debian naming no release", "NAME=\"Debian GNU/Linux\"\nID=debian\n", "Example CPU · Debian GNU/Linux unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FixedMacFacts facts;
    facts.file("etc/os-release", row.osRelease);
    EXPECT_EQ(osText(MacInfo::current(facts.sources)), row.want);
  }
}

}  // namespace
}  // namespace tessal::app
