// The agent client against the project's real agent on a fresh store in a
// temporary home. Nothing leaves the machine: the cloud is a closed
// loopback port, the address probes are off and no Docker engine is given.

#include <gtest/gtest.h>
#include <signal.h>

#include <QTest>
#include <chrono>
#include <iostream>

#include <nlohmann/json.hpp>

#include "Stack/agent_ipc_client.h"
#include "Core/qt_scheduler.h"
#include "tests/integration/agent_process.h"
#include "tests/support/app/run_task.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;

class AgentIPCClientPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = QtScheduler::create();
    ASSERT_TRUE(made);
    scheduler_ = std::move(*made);
    auto home = dir_.path() / "home";
    std::filesystem::create_directories(home);
    auto config = dir_.path() / "agent.yml";
    // No proxy: its folders would be the machine's own.
    testsupport::writeText(config, "server:\n  url: http://127.0.0.1:1/\ningress:\n  disabled: true\n");
    tessal::testing::AgentProcess::Env env{{"HOME", home.string()}};
    for (const char* name : {"TESSAL_PUBLIC_IP_SERVICES", "TESSAL_OUTBOUND_PROBE_IP", "DOCKER_HOST_SOCKET",
                             "TESSAL_HOST_GATEWAY", "TESSAL_CREDENTIALS_DIR", "TESSAL_LOG_LEVEL"}) {
      env.emplace(name, std::nullopt);
    }
    agent_ = std::make_unique<tessal::testing::AgentProcess>(
        TESSAL_AGENT_BIN,
        std::vector<std::string>{"--config", config.string(), "--docker-socket", (dir_.path() / "no-docker.sock").string()},
        env);
    ASSERT_TRUE(agent_->started());
    socketPath_ = AgentIPCClient::defaultSocketPath(Places(home, dir_.path() / "Tessal.app"));
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "agent stderr:\n" << agent_->stderrText() << '\n';
    agent_->signal(SIGTERM);
    (void)agent_->waitExit(testsupport::scaled(10s));
  }

  testsupport::TempDir dir_;
  std::unique_ptr<QtScheduler> scheduler_;
  std::unique_ptr<tessal::testing::AgentProcess> agent_;
  std::string socketPath_;
};

TEST_F(AgentIPCClientPeerTest, ListsAndDeletesOnAFreshStore) {
  AgentIPCClient client(*scheduler_, socketPath_);
  // Up once its socket answers (in the folder the client looks in by default).
  AgentIPCClient::Result<std::vector<AgentIPCClient::Instance>> instances =
      std::unexpected(AgentIPCClient::Failure::unreachable());
  ASSERT_TRUE(QTest::qWaitFor([&] {
    instances = testing::runTask(client.instances());
    return instances.has_value();
  }, static_cast<int>(testsupport::scaled(30s).count())))
      << AgentIPCClient::description(instances.error());
  EXPECT_TRUE(instances->empty());
  auto domains = testing::runTask(client.domains());
  ASSERT_TRUE(domains) << AgentIPCClient::description(domains.error());
  EXPECT_TRUE(domains->empty());

  // Unknown things are deleted without complaint.
  auto removed = testing::runTask(client.deleteInstance("missing"));
  EXPECT_TRUE(removed) << AgentIPCClient::description(removed.error());
  auto unbound = testing::runTask(client.deleteBinding("missing.example"));
  EXPECT_TRUE(unbound) << AgentIPCClient::description(unbound.error());
  auto dropped = testing::runTask(client.deleteDomain("missing.example"));
  EXPECT_TRUE(dropped) << AgentIPCClient::description(dropped.error());

  // What the agent answered, and that an escaped id reaches it as one segment.
  auto answer = AgentIPCClient::request(socketPath_, "DELETE", "/v1/admin/instances/missing?hard=1", false);
  ASSERT_TRUE(answer) << answer.error().description();
  EXPECT_EQ(nlohmann::json::parse(*answer), (nlohmann::json{{"ok", true}, {"deleted", "missing"}}));
  auto path = "/v1/admin/instances/" + AgentIPCClient::escape("a/b c") + "?hard=1";
  answer = AgentIPCClient::request(socketPath_, "DELETE", path, false);
  ASSERT_TRUE(answer) << answer.error().description();
  EXPECT_EQ(nlohmann::json::parse(*answer), (nlohmann::json{{"ok", true}, {"deleted", "a/b c"}}));
}

}  // namespace
}  // namespace tessal::app
