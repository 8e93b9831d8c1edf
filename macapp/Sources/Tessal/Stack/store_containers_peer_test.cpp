// Stopping and starting a store's containers in the shared Docker engine,
// beside another store's and unmarked ones: only the store's are touched,
// nothing is removed, ten slow-to-stop apps end in about one grace period,
// and an app answers again once started.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Stack/store_containers.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "common/trim_space.h"
#include "tests/integration/docker_names.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessal::testing::kDockerSocket;
using tessal::testing::runId;

class StoreContainersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kDockerSocket)) GTEST_SKIP() << "no Docker engine at " << kDockerSocket;
    auto made = testsupport::runProgram({std::string(TESSAL_DOCKER_FIXTURES) + "/make-busybox-image", image_},
                                        dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    auto mark = container::StoreMarkOf(dir_.path() / "agent.db");
    ASSERT_TRUE(mark);
    store_.mark = *mark;
  }

  void TearDown() override {
    for (const auto& name : made_) (void)docker({"rm", "-f", name});
    (void)docker({"rmi", "-f", image_});
  }

  testsupport::RunResult docker(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    return testsupport::runProgram(args, dir_.path());
  }
  std::string state(const std::string& name) {
    auto r = docker({"inspect", "-f", "{{.State.Status}}", name});
    return r.status == 0 ? std::string(trimSpace(r.out)) : "gone";
  }
  // A running container with these labels (none: unmarked) and this
  // command. Its first process is busybox's sleep or httpd, which as process
  // 1 does not end on SIGTERM: the engine waits the whole grace, then kills it.
  void running(const std::string& name, const std::vector<std::string>& labels, std::vector<std::string> command = {}) {
    std::vector<std::string> args{"run", "-d", "--name", name};
    for (const auto& label : labels) args.insert(args.end(), {"--label", label});
    args.push_back(image_);
    args.insert(args.end(), command.begin(), command.end());
    made_.push_back(name);
    auto r = docker(args);
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
  }

  testsupport::TempDir dir_;
  const std::string image_ = "tessal-store-containers:" + runId();
  StoreIdentity store_;
  std::vector<std::string> made_;
};

TEST_F(StoreContainersTest, StopsOnlyTheStoresContainersAtOnceAndStartsThemAgain) {
  const std::string r = runId();
  const std::string ours = "tessal.store=" + store_.mark;
  std::vector<std::string> apps;
  for (int i = 0; i < 10; ++i) {
    apps.push_back("tessal-app" + std::to_string(i) + "-" + r);
    ASSERT_NO_FATAL_FAILURE(running(apps.back(), {ours}));
  }
  const std::string web = "tessal-web-" + r;
  ASSERT_NO_FATAL_FAILURE(running(web, {ours}, {"httpd", "-f", "-p", "8080", "-h", "/etc"}));
  // A compose project of the same name in this store and in another: only
  // the mark tells whose a container is; one with the project label alone
  // is nobody's to stop.
  const std::string project = "com.docker.compose.project=tessal-blog" + r;
  const std::string composed = "tessal-blog" + r + "-db-1", theirsComposed = "other-blog" + r + "-db-1",
                    unmarkedComposed = "unmarked-blog" + r + "-db-1";
  ASSERT_NO_FATAL_FAILURE(running(composed, {project, ours}));
  ASSERT_NO_FATAL_FAILURE(running(theirsComposed, {project, "tessal.store=other-" + r}));
  ASSERT_NO_FATAL_FAILURE(running(unmarkedComposed, {project}));
  const std::string theirs = "tessal-theirs-" + r, unmarked = "unmarked-" + r;
  ASSERT_NO_FATAL_FAILURE(running(theirs, {"tessal.store=other-" + r}));
  ASSERT_NO_FATAL_FAILURE(running(unmarked, {}));
  // Another store's stopped container stays stopped on a start.
  const std::string theirsStopped = "tessal-theirs-stopped-" + r;
  ASSERT_NO_FATAL_FAILURE(running(theirsStopped, {"tessal.store=other-" + r}));
  ASSERT_EQ(docker({"stop", "-t", "0", theirsStopped}).status, 0);

  StoreContainers containers(kDockerSocket, store_);
  constexpr auto grace = 3s;
  const auto began = std::chrono::steady_clock::now();
  ContainerRun stopped = containers.stopRunning(grace);
  const auto took = std::chrono::steady_clock::now() - began;

  EXPECT_TRUE(stopped.engineAnswered);
  EXPECT_EQ(stopped.done.size(), 12u);
  EXPECT_EQ(stopped.failed, std::vector<std::string>{});
  // Twelve one after another would take twelve graces; half of that is
  // room enough for a busy machine.
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GE(took, grace);
  EXPECT_LT(took, 6 * grace) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (const auto& name : apps) EXPECT_EQ(state(name), "exited") << name;
  EXPECT_EQ(state(web), "exited");
  EXPECT_EQ(state(composed), "exited");
  EXPECT_EQ(state(theirsComposed), "running");
  EXPECT_EQ(state(unmarkedComposed), "running");
  EXPECT_EQ(state(theirs), "running");
  EXPECT_EQ(state(unmarked), "running");

  ContainerRun started = containers.startStopped();
  EXPECT_TRUE(started.engineAnswered);
  EXPECT_EQ(started.done.size(), 12u);
  for (const auto& name : apps) EXPECT_EQ(state(name), "running") << name;
  EXPECT_EQ(state(composed), "running");
  EXPECT_EQ(state(theirsStopped), "exited");
  // The app answers again, inside its own network namespace.
  EXPECT_TRUE(testsupport::eventually(
      [&] { return docker({"exec", web, "busybox", "wget", "-q", "-O-", "http://127.0.0.1:8080/tessal-image"}).status == 0; },
      20s));
}

// A stopped app that binds the agent's socket, gone while the agent is
// stopped, is left for the agent: started now, the engine would put an
// empty folder where the agent's socket belongs.
TEST_F(StoreContainersTest, AnAppWhoseBoundPathIsMissingIsLeftForTheAgent) {
  const std::string r = runId();
  const fs::path socketPath = dir_.path() / "agent-v2.sock";
  testsupport::writeText(socketPath, "");
  const std::string app = "tessal-bound-" + r;
  std::vector<std::string> args{"run", "-d", "--name", app, "--label", "tessal.store=" + store_.mark,
                                "-v", socketPath.string() + ":/run/tessal/agent.sock", image_};
  made_.push_back(app);
  ASSERT_EQ(docker(args).status, 0);
  ASSERT_EQ(docker({"stop", "-t", "0", app}).status, 0);
  fs::remove(socketPath);

  ContainerRun started = StoreContainers(kDockerSocket, store_).startStopped();
  EXPECT_EQ(started.leftForTheAgent, std::vector<std::string>{app});
  EXPECT_EQ(started.failed, std::vector<std::string>{});
  EXPECT_EQ(state(app), "exited");
  EXPECT_FALSE(fs::exists(socketPath)) << "no folder made where the socket belongs";

  testsupport::writeText(socketPath, "");
  started = StoreContainers(kDockerSocket, store_).startStopped();
  EXPECT_EQ(started.done, std::vector<std::string>{app});
  EXPECT_EQ(state(app), "running");
}

TEST_F(StoreContainersTest, WithoutAnEngineNothingIsStoppedAndItSaysSo) {
  const fs::path none = dir_.path() / "no-engine.sock";
  EXPECT_FALSE(StoreContainers(none.string(), store_).stopRunning(1s).engineAnswered);
  // A socket nobody serves.
  testsupport::writeText(dir_.path() / "dead.sock", "");
  ContainerRun dead = StoreContainers((dir_.path() / "dead.sock").string(), store_).stopRunning(1s);
  EXPECT_FALSE(dead.engineAnswered);
  EXPECT_EQ(dead.done, std::vector<std::string>{});
}

}  // namespace
}  // namespace tessal::app
