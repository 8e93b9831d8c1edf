// The VM load monitor against the real engine, straight on its socket: a
// container running a busy loop beside a stopped one.

#include <gtest/gtest.h>

#include <QTest>

#include "Core/qt_scheduler.h"
#include "Stack/vm_load_monitor.h"
#include "tests/integration/docker_names.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

class VMLoadMonitorPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = docker({TESSAL_DOCKER_FIXTURES "/make-busybox-image", image_});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  void TearDown() override {
    docker({"docker", "rm", "-f", busy_, stopped_});
    docker({"docker", "image", "rm", "-f", image_});
  }
  testsupport::RunResult docker(const std::vector<std::string>& argv) {
    return testsupport::runProgram(argv, scratch_.path());
  }

  testsupport::TempDir scratch_;
  const std::string image_ = "tessal-load-test:" + tessal::testing::runId();
  const std::string busy_ = "tessal-load-busy-" + tessal::testing::runId();
  const std::string stopped_ = "tessal-load-stopped-" + tessal::testing::runId();
};

TEST_F(VMLoadMonitorPeerTest, BusyContainerRaisesTheCPUFigure) {
  auto created = docker({"docker", "create", "--name", stopped_, image_});
  ASSERT_EQ(created.status, 0) << created.err;
  auto started = docker({"docker", "run", "-d", "--name", busy_, image_, "sh", "-c", "while :; do :; done"});
  ASSERT_EQ(started.status, 0) << started.err;

  auto scheduler = QtScheduler::create();
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error().message();
  VMLoadMonitor monitor(**scheduler, [] { return std::optional<int64_t>(1 << 30); }, tessal::testing::kDockerSocket);
  monitor.start();
  const int bound = static_cast<int>(testsupport::scaled(std::chrono::seconds(30)).count());
  ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.cpuPercent() > 0.0; }, bound))
      << "cpuPercent " << monitor.cpuPercent().value_or(-1);
  EXPECT_LE(*monitor.cpuPercent(), 100);
  EXPECT_GT(monitor.memTotal().value_or(0), 0);
  EXPECT_GT(monitor.memUsed().value_or(0), 0);
  EXPECT_GT(monitor.diskUsed().value_or(0), 0) << "the image's layers at least";
  EXPECT_EQ(monitor.diskTotal(), 1 << 30);
  monitor.stop();
}

}  // namespace
}  // namespace tessal::app
