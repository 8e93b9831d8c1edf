// Host services and local data against the project's launchctl stand-in
// running a real service, found through TESSAL_LAUNCHCTL as the app finds it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "Stack/host_services_reader.h"
#include "Stack/local_hosting_data.h"
#include "tests/support/app/fake_places.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;
using testsupport::runProgram;

// The label starts with the host-service prefix, so the reader lists it with instance id "web".
constexpr const char* kLabel = "tessalapp.hostsvc.web";

class HostServicesPeerTest : public ::testing::Test {
 protected:
  // RunAtLoad with "/bin/sleep 300" gives a process that outlives the test unless bootout stops
  // it; the plist goes where the reader scans.
  void SetUp() override {
    fs::create_directories(fake.places().launchAgentsFolder());
    testsupport::writeText(plist, std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>Label</key><string>)") + kLabel + R"(</string>
<key>ProgramArguments</key><array><string>/bin/sleep</string><string>300</string></array>
<key>RunAtLoad</key><true/>
</dict></plist>
)");
  }
  // Stops the job if the test failed before deleteAll; the result is ignored, as nothing may be
  // loaded.
  void TearDown() override { (void)launchctl({"bootout", target()}); }

  std::string target() const { return "gui/" + std::to_string(::getuid()) + "/" + kLabel; }
  testsupport::RunResult launchctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TESSAL_LAUNCHCTL_STANDIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, fake.root());
  }
  int programPid() {
    auto printed = launchctl({"print", target()});
    auto at = printed.out.find("pid = ");
    // 0 when print has no "pid = " (no process); atoi stops at the first non-digit.
    return at == std::string::npos ? 0 : std::atoi(printed.out.c_str() + at + 6);
  }

  testing::FakePlaces fake;
  fs::path plist = fake.places().launchAgentsFolder() / (std::string(kLabel) + ".plist");
  // Members initialize in declaration order, so fake exists before its root is used here.
  testing::ScopedEnv chosen{"TESSAL_LAUNCHCTL", TESSAL_LAUNCHCTL_STANDIN};
  testing::ScopedEnv state{"TESSAL_LAUNCHCTL_STATE_DIR", (fake.root() / "launchd").c_str()};
};

TEST_F(HostServicesPeerTest, RunningServiceIsListedThenBootedOutAndDeleted) {
  const auto reader = HostServicesReader::forPlaces(fake.places());
  EXPECT_EQ(reader.list(), (std::vector<HostService>{{kLabel, "web", false}}));  // installed, not loaded

  auto loaded = launchctl({"bootstrap", "gui/" + std::to_string(::getuid()), plist.string()});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  // Polls, since the process may start only after bootstrap returns.
  ASSERT_TRUE(eventually([&] { return programPid() > 0; })) << launchctl({"list"}).out;
  const int pid = programPid();
  EXPECT_EQ(reader.list(), (std::vector<HostService>{{kLabel, "web", true}}));

  LocalHostingData data(fake.places());
  EXPECT_TRUE(data.exists());
  EXPECT_TRUE(data.deleteAll().empty());
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(launchctl({"list"}).out.find(kLabel), std::string::npos);
  // kill with signal 0 only checks that the process exists; it fails once the process is gone.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the service outlived its bootout";
  EXPECT_FALSE(data.exists());
}

}  // namespace
}  // namespace tessal::app
