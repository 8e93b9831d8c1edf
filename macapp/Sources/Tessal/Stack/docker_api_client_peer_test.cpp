// The Docker client against the shared real engine, straight to its socket
// (the relay passes bytes unchanged): the models decode what a real engine
// sends, a stopped container included.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "Stack/docker_api_client.h"
#include "Core/qt_scheduler.h"
#include "tests/integration/docker_names.h"
#include "tests/support/app/run_task.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

// This machine's memory in bytes from /proc/meminfo, which gives kibibytes: "MemTotal: 2035904 kB"
// yields 2084765696; -1 if no such line is found.
int64_t memTotalOfThisMachine() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t kib = 0;
  while (in >> key >> kib) {
    if (key == "MemTotal:") return kib * 1024;
    // Skips the rest of the line, such as the "kB" unit, before reading the next key.
    in.ignore(256, '\n');
  }
  return -1;
}

class DockerAPIClientPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = QtScheduler::create();
    ASSERT_TRUE(made);
    scheduler_ = std::move(*made);
  }
  void TearDown() override {
    // The container goes before its image; results are discarded, so a failed cleanup does not
    // fail the test.
    if (!container_.empty()) (void)docker({"rm", "-f", container_});
    if (!image_.empty()) (void)docker({"rmi", "-f", image_});
  }
  testsupport::RunResult docker(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    return testsupport::runProgram(args, scratch_.path());
  }
  // A created, never started container of a tiny imported image.
  void makeStoppedContainer() {
    // runId makes the image and container names unique to this run on the shared engine.
    image_ = "tessal-apitest:" + tessal::testing::runId();
    auto made = testsupport::runProgram({std::string(TESSAL_DOCKER_FIXTURES) + "/make-busybox-image", image_},
                                        scratch_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    auto created = docker({"create", "--name", "tessal-apitest-" + tessal::testing::runId(), image_});
    ASSERT_EQ(created.status, 0) << created.err;
    // docker create prints the new container's full id on its first line, the same form the list
    // reports as Id.
    container_ = created.out.substr(0, created.out.find('\n'));
  }

  testsupport::TempDir scratch_;
  std::unique_ptr<QtScheduler> scheduler_;
  std::string image_;
  std::string container_;
};

TEST_F(DockerAPIClientPeerTest, ReadsTheRealEngine) {
  DockerAPIClient client(*scheduler_, tessal::testing::kDockerSocket);
  auto info = testing::runTask(client.info());
  ASSERT_TRUE(info) << info.error().description();
  // The engine reports the memory of the kernel it runs on, so this holds only where that is this
  // machine's.
  EXPECT_EQ(info->memTotal, memTotalOfThisMachine());
  EXPECT_GE(info->ncpu, 1);

  // An unknown path reaches the engine and comes back as HTTP 404.
  auto missing = testing::runTask(client.get<DockerInfo>("/nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description(), "Docker API HTTP 404");

}

TEST_F(DockerAPIClientPeerTest, ListsAStoppedContainerAndReadsItsSample) {
  ASSERT_NO_FATAL_FAILURE(makeStoppedContainer());
  DockerAPIClient client(*scheduler_, tessal::testing::kDockerSocket);
  auto list = testing::runTask(client.containers());
  ASSERT_TRUE(list) << list.error().description();
  auto ours = std::find_if(list->begin(), list->end(), [&](const DockerContainer& c) { return c.id == container_; });
  ASSERT_NE(ours, list->end());
  EXPECT_EQ(ours->names, std::vector<std::string>{"/tessal-apitest-" + tessal::testing::runId()});
  EXPECT_EQ(ours->image, image_);
  // A created, never started container is listed only because the list asks for all=1, and its
  // state is "created".
  EXPECT_EQ(ours->state, "created");

  auto stats = testing::runTask(client.stats(ours->id));
  ASSERT_TRUE(stats) << stats.error().description();
  // It has never run, so its sample reports no CPU time.
  EXPECT_EQ(stats->cpuStats.cpuUsage.totalUsage, 0u);

  // The image's layer is on the disk now.
  auto disk = testing::runTask(client.diskUsage());
  ASSERT_TRUE(disk) << disk.error().description();
  EXPECT_GT(disk->layersSize, 0);
  EXPECT_GE(disk->totalUsedBytes(), disk->layersSize);
}

}  // namespace
}  // namespace tessal::app
