// The real agent whose Docker socket another local user serves (a name bound
// first at a shared path): its engine client and its log commands refuse the
// server, name the socket and the uid serving it, and send it nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/unixhttp.h"
#include "tests/integration/agent_process.h"
#include "tests/support/foreign_unix_server.h"
#include "tests/support/program_runner.h"

namespace tessal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::scaled;
using testsupport::ForeignUnixServer;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::SizeIs;

nlohmann::json logLine(AgentProcess& agent, std::string_view needle) {
  auto line = agent.waitForLine(needle, scaled(10s));
  if (!line) {
    ADD_FAILURE() << "no line with " << needle;
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(*line, nullptr, false);
}

TEST(AgentDockerSocketTest, ASocketServedByAnotherUserIsRefusedAndSentNothing) {
  if (!ForeignUnixServer::available()) GTEST_SKIP() << "serving a socket as another user needs root";
  ForeignUnixServer foreign;
  ASSERT_TRUE(foreign.listening());
  const std::string socket = foreign.socketPath().string();
  testsupport::TempDir home;
  const fs::path config = home.path() / "agent.yml";
  // No proxy (its bootstrap would ask the engine too); the docker tool of
  // the log commands addresses the same planted socket.
  std::ofstream(config) << "ingress:\n  disabled: true\ndocker:\n  host: \"unix://" << socket << "\"\n";

  AgentProcess agent(std::getenv("TESSAL_AGENT_BIN"), {"--config", config.string(), "--docker-socket", socket},
                     {{"HOME", home.path().string()},
                      {"DOCKER_HOST", std::nullopt},
                      {"DOCKER_HOST_SOCKET", std::nullopt},
                      {"TESSAL_CREDENTIALS_DIR", std::nullopt}});
  ASSERT_TRUE(agent.started());
  const std::string servedBy = "unix socket " + socket + " is served by uid 65534, not by this user (uid 0) or root";

  nlohmann::json refused = logLine(agent, "docker socket served by another user");
  EXPECT_EQ(refused.value("level", ""), "WARN") << refused.dump();
  EXPECT_EQ(refused.value("socket", ""), socket);
  EXPECT_THAT(refused.value("err", ""), HasSubstr(servedBy));

  // The local API's log route runs the real docker tool, which never starts.
  const std::string api = logLine(agent, "ipc listening").value("socket", "");
  ASSERT_FALSE(api.empty());
  unixhttp::Client client(api, unixhttp::Options{.host = "agent"});
  auto logs = client.send({.target = "/v1/admin/instances/web/logs"});
  ASSERT_TRUE(logs) << logs.error().message();
  EXPECT_EQ(logs->status, 500);
  EXPECT_EQ(nlohmann::json::parse(logs->body, nullptr, false).value("error", ""), "docker ps: " + servedBy);

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(scaled(10s)), 0) << agent.stderrText();
  // The engine's ping and the log command's check, at least; not a byte.
  auto closed = foreign.closedConnections(2);
  EXPECT_THAT(closed, SizeIs(::testing::Ge(2u)));
  EXPECT_THAT(closed, Each(0u));
  if (HasFailure()) std::cerr << "agent stderr:\n" << agent.stderrText() << '\n';
}

}  // namespace
}  // namespace tessal
