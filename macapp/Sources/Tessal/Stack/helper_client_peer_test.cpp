// The helper client against the project's root helper, run as root in a
// mount namespace of its own (fresh /run and /var/log) with its socket,
// audit log and allow-list in a temporary folder. Only "tunnelStatus" is
// sent: no tunnel is started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Stack/helper_client.h"
#include "Core/qt_scheduler.h"
#include "common/process.h"
#include "tests/support/app/run_task.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

TEST(HelperClientPeerTest, RealHelperAnswersStatusAndRefusesAnUnlistedCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper checks callers only as root";
  testsupport::TempDir dir;
  auto socket = dir.path() / "helper.sock";
  auto callers = dir.path() / "helper-callers";
  testsupport::writeText(callers, "4242\n");  // not this test's uid 0
  ASSERT_EQ(::chmod(callers.c_str(), 0644), 0);

  auto helper = startProcess(
      {"unshare", "-m", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/log && exec \"$0\" serve", TESSAL_HELPER_BIN},
      {{"TESSAL_HELPER_SOCKET", socket.string()},
       {"TESSAL_HELPER_CALLERS", callers.string()},
       {"TESSAL_HELPER_AUDIT_LOG", (dir.path() / "audit.log").string()}});
  ASSERT_TRUE(helper) << helper.error().message();
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{*helper};
  ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::is_socket(socket); }));

  auto scheduler = QtScheduler::create();
  ASSERT_TRUE(scheduler);
  HelperClient client(**scheduler, socket.string());

  auto refused = testing::runTask(client.sendTunnel(helperkit::HelperMethod::tunnelStatus, std::nullopt));
  ASSERT_FALSE(refused);
  // An unlisted caller is closed before a byte is read: no answer at all.
  EXPECT_THAT(refused.error().message(), ::testing::MatchesRegex("(read|write) failed: .*"));

  // The helper reads the list on every request.
  testsupport::writeText(callers, "4242\n0\n");
  auto status = testing::runTask(client.sendTunnel(helperkit::HelperMethod::tunnelStatus, std::nullopt));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(status->up);
  EXPECT_FALSE(status->interface);
}

}  // namespace
}  // namespace tessal::app
