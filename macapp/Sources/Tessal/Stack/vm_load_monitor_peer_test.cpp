// The load monitor against the real engine, straight on its socket: a
// container running a busy loop beside a stopped one, and the disk of the
// engine's data root; then a real filesystem of the test's own (a small
// tmpfs) as an engine's data root, nearly full.

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTest>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Core/qt_scheduler.h"
#include "Stack/vm_load_monitor.h"
#include "AppState/derived_status.h"
#include "tests/support/app/fake_scheduler.h"
#include "tests/support/app/scripted_engine.h"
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
  VMLoadMonitor monitor(**scheduler, volumeSpace, tessal::testing::kDockerSocket);
  monitor.start();
  const int bound = static_cast<int>(testsupport::scaled(std::chrono::seconds(30)).count());
  ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.cpuPercent() > 0.0; }, bound))
      << "cpuPercent " << monitor.cpuPercent().value_or(-1);
  EXPECT_LE(*monitor.cpuPercent(), 100);
  EXPECT_GT(monitor.memTotal().value_or(0), 0);
  EXPECT_GT(monitor.memUsed().value_or(0), 0);
  EXPECT_GT(monitor.diskUsed().value_or(0), 0) << "the image's layers at least";
  monitor.stop();

  // The disk is the filesystem of the root the engine names, as coreutils'
  // stat reads it: its size exactly, its free space and space in use give
  // or take what the other users of the engine wrote meanwhile; and its fill
  // is df's Use%, which leaves root's reserve out.
  auto root = docker({"docker", "info", "--format", "{{.DockerRootDir}}"});
  ASSERT_EQ(root.status, 0) << root.err;
  const std::string dataRoot = root.out.substr(0, root.out.find_last_not_of('\n') + 1);
  EXPECT_EQ(monitor.dataRoot(), dataRoot);
  auto stat = testsupport::runProgram({"stat", "-f", "-c", "%b %S %a %f", dataRoot}, scratch_.path());
  ASSERT_EQ(stat.status, 0) << stat.err;
  int64_t blocks = 0, blockSize = 0, available = 0, free = 0;
  std::istringstream(stat.out) >> blocks >> blockSize >> available >> free;
  const double slack = static_cast<double>(blocks * blockSize) / 100;
  EXPECT_EQ(monitor.diskTotal(), blocks * blockSize);
  ASSERT_TRUE(monitor.diskFree().has_value());
  EXPECT_NEAR(static_cast<double>(*monitor.diskFree()), static_cast<double>(available * blockSize), slack);
  ASSERT_TRUE(monitor.diskInUse().has_value());
  EXPECT_NEAR(static_cast<double>(*monitor.diskInUse()), static_cast<double>((blocks - free) * blockSize), slack);

  auto df = testsupport::runProgram({"df", "--output=pcent", dataRoot}, scratch_.path());
  ASSERT_EQ(df.status, 0) << df.err;
  std::string header;
  int dfPercent = -1;
  std::istringstream(df.out) >> header >> dfPercent;  // " 53%": the sign ends the number
  auto fraction = storageFraction({.used = monitor.diskInUse(), .available = monitor.diskFree()});
  ASSERT_TRUE(fraction.has_value());
  EXPECT_NEAR(*fraction * 100, dfPercent, 1.5) << df.out;  // df rounds up
}

// A nearly full filesystem of the test's own as the engine's data root:
// the warning comes from its real free space, and goes with the space
// freed. The engine is scripted; the filesystem and its figures are real.
TEST(EngineStorageFilesystemTest, WarningsFollowTheRealFreeSpaceOfTheDataRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root, as the engine's tests do";
  testsupport::TempDir scratch;
  const auto root = scratch.path() / "data-root";
  std::filesystem::create_directory(root);
  ASSERT_EQ(::mount("tessal-test", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m"), 0) << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root};
  {
    std::ofstream fill(root / "layers.bin", std::ios::binary);
    const std::string mib(1 << 20, 'x');
    for (int i = 0; i < 7; ++i) fill << mib;
    fill << std::string(700 << 10, 'x');
    ASSERT_TRUE(fill.good());
  }

  testing::ScriptedEngine engine(scratch.path() / "engine.sock", root.string(), 7 << 20);
  testing::FakeScheduler scheduler;
  VMLoadMonitor monitor(scheduler, volumeSpace, engine.socketPath());
  const VMManager::State running{VMManager::State::running, ""};
  auto pressure = [&] {
    const DiskFigures disk{.used = monitor.diskInUse(), .available = monitor.diskFree()};
    return storagePressure(running, storageFraction(disk));
  };
  monitor.start();
  scheduler.runPending();
  EXPECT_EQ(monitor.diskTotal(), 8 << 20);
  EXPECT_LT(monitor.diskFree().value_or(-1), (8 << 20) / 10);
  EXPECT_EQ(pressure(), StoragePressure::critical);

  std::filesystem::resize_file(root / "layers.bin", (6 << 20) + (700 << 10));  // 84 % full
  scheduler.advance(std::chrono::seconds(3));
  EXPECT_EQ(pressure(), StoragePressure::high) << *monitor.diskFree();

  std::filesystem::remove(root / "layers.bin");
  scheduler.advance(std::chrono::seconds(3));
  EXPECT_EQ(pressure(), StoragePressure::ok) << *monitor.diskFree();

  engine.answering = false;
  scheduler.advance(std::chrono::seconds(3));
  EXPECT_EQ(monitor.diskTotal(), std::nullopt) << "an engine that does not answer names no disk";
  EXPECT_EQ(pressure(), StoragePressure::none);
  monitor.stop();
}

}  // namespace
}  // namespace tessal::app
