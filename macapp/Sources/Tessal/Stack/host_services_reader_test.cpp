/*
 * Checks parseRunningLabels on hand-made job lists, then list() against a fake LaunchAgents folder
 * and a RecordingLaunchctl that prints a chosen job list and records its arguments. The cases
 * cover which file names count as services, sorting, running state from the job list, a launchctl
 * that cannot start, and that launchctl is not run when no property list matches.
 */
#include "Stack/host_services_reader.h"

#include <gtest/gtest.h>

#include "tests/support/app/fake_places.h"
#include "tests/support/app/recording_launchctl.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLaunchctl;
using testsupport::writeText;

TEST(HostServicesReaderTest, RunningLabelsFromTheJobList) {
  struct Case {
    const char* name;
    std::string output;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"pid runs; '-' and '0' do not",
       "PID\tStatus\tLabel\n"
       "412\t0\ttessalapp.hostsvc.web\n"
       "-\t0\ttessalapp.hostsvc.db\n"
       "0\t-15\ttessalapp.hostsvc.zero\n",
       {"tessalapp.hostsvc.web"}},
      {"other jobs and other cases of the prefix", "1\t0\tcom.apple.x\n2\t0\tTessalapp.hostsvc.web\n", {}},
      {"short lines skipped", "412\ttessalapp.hostsvc.web\ntessalapp.hostsvc.db\n\n", {}},
      {"empty fields dropped, label last", "412\t\t0\t\ttessalapp.hostsvc.web", {"tessalapp.hostsvc.web"}},
      {"more fields: first and last", "7\t0\textra\ttessalapp.hostsvc.a\n", {"tessalapp.hostsvc.a"}},
      {"not UTF-8: none runs", "412\t0\ttessalapp.hostsvc.web\n9\t0\ttessalapp.hostsvc.\xff\n", {}},
      {"ends inside a character: none runs", "412\t0\ttessalapp.hostsvc.web\n9\t0\tx\xE2\x82", {}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostServicesReader::parseRunningLabels(c.output), c.want);
  }
}

TEST(HostServicesReaderTest, ListsPropertyListsSortedWithTheirRunningState) {
  testing::FakePlaces fake;
  RecordingLaunchctl launchctl(fake.root());
  const fs::path agents = fake.places().launchAgentsFolder();
  fs::create_directories(agents);
  // Only the two lowercase ".plist" names and the prefix-only one qualify; the other case of the
  // prefix, the ".bak" file and the unrelated name are left out.
  for (const char* name : {"tessalapp.hostsvc.b.plist", "tessalapp.hostsvc.a.plist", "tessalapp.hostsvc..plist",
                           "Tessalapp.hostsvc.x.plist", "tessalapp.hostsvc.y.plist.bak", "com.example.plist"}) {
    writeText(agents / name, "");
  }
  // "gone" and "y" run but have no qualifying property list, so neither is listed.
  launchctl.prints(
      "PID\tStatus\tLabel\n"
      "100\t0\ttessalapp.hostsvc.a\n"
      "-\t1\ttessalapp.hostsvc.b\n"
      "300\t0\ttessalapp.hostsvc.gone\n"
      "400\t0\ttessalapp.hostsvc.y\n");

  HostServicesReader reader(agents, launchctl.program());
  EXPECT_EQ(reader.list(), (std::vector<HostService>{{"tessalapp.hostsvc.", "", false},
                                                     {"tessalapp.hostsvc.a", "a", true},
                                                     {"tessalapp.hostsvc.b", "b", false}}));
  // One launchctl call, with the single argument "list".
  EXPECT_EQ(launchctl.calls(), "list\n");

  // A launchctl that cannot start: the same services, none running.
  HostServicesReader without(agents, fake.root() / "no-launchctl");
  for (const auto& service : without.list()) EXPECT_FALSE(service.running) << service.label;
  EXPECT_EQ(without.list().size(), 3u);
}

TEST(HostServicesReaderTest, NoPropertyListRunsNoLaunchctl) {
  testing::FakePlaces fake;
  RecordingLaunchctl launchctl(fake.root());
  const fs::path agents = fake.places().launchAgentsFolder();
  HostServicesReader reader(agents, launchctl.program());
  // No folder at all gives an empty list without an error.
  EXPECT_TRUE(reader.list().empty());  // no folder at all

  fs::create_directories(agents);
  for (const char* name : {"Tessalapp.hostsvc.x.plist", "tessalapp.hostsvc.y.plist.bak", "tessalapp.hostsvc.z"}) {
    writeText(agents / name, "");
  }
  EXPECT_TRUE(reader.list().empty());
  // No calls file means the recording launchctl never ran.
  EXPECT_FALSE(fs::exists(fake.root() / "calls"));
}

}  // namespace
}  // namespace tessal::app
