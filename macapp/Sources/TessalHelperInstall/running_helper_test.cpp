#include "macapp/Sources/TessalHelperInstall/running_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/process.h"
#include "common/read_file.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::helperinstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Real processes against the real /proc: the "helper" is a copy of sleep in a
// folder of this test, so no other process of the machine runs it.
TEST(RootProcessRunsTest, OnlyRootRunningTheProgramCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "starts processes of root and of another user";
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // reachable for the other uid
  const std::string helper = (dir.path() / "tessal-helper").string();
  fs::copy_file("/bin/sleep", helper);
  auto asOtherUser = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"});
    return argv;
  };
  // What any user can do: call itself the helper, as "pgrep -f" sees it.
  const std::vector<std::string> titled = {"perl", "-e", "$0 = '" + helper + " serve'; sleep 600"};

  struct Row {
    std::string name;
    std::vector<std::string> argv;
    bool replaceAfterStart;
    bool runs;
  } rows[] = {
      {"the helper, run by root", {helper, "600"}, false, true},
      {"the helper, replaced since it started", {helper, "600"}, true, true},
      {"the helper, run by another user", asOtherUser({helper, "600"}), false, false},
      {"a process of another user titled as the helper", asOtherUser(titled), false, false},
      {"a process of root titled as the helper", titled, false, false},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(rootProcessRuns(helper));
    auto pid = startProcess(row.argv, {});
    ASSERT_TRUE(pid) << pid.error().message();
    const std::string proc = "/proc/" + std::to_string(*pid);
    // Started as meant: the program in place, or the title written.
    EXPECT_TRUE(testsupport::eventually([&] {
      std::error_code ec;
      if (row.argv.back() == "600") return fs::read_symlink(proc + "/exe", ec) == helper;
      auto cmdline = readFile(proc + "/cmdline");
      return cmdline && cmdline->starts_with(helper + " serve");
    }, 10s));
    if (row.replaceAfterStart) {
      fs::copy_file("/bin/sleep", helper + ".new");
      fs::rename(helper + ".new", helper);
    }
    EXPECT_EQ(rootProcessRuns(helper), row.runs);
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace tessal::helperinstall
