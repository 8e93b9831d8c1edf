#include "Stack/agent_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/flags.h"

namespace tessal::app {
namespace {

struct ParsedAgentFlags {
  std::string config, logLevel, wireguardIP, dockerSocket, hostGateway;
};

// The agent's own flag rules: what it would read from the list.
ParsedAgentFlags parseAsTheAgent(const std::vector<std::string>& args) {
  ParsedAgentFlags out;
  flags::FlagSet fs("tessal-agent");
  fs.stringVar(out.config, "config", "", "");
  fs.stringVar(out.logLevel, "log-level", "", "");
  fs.stringVar(out.wireguardIP, "wireguard-ip", "<unset>", "");
  fs.stringVar(out.dockerSocket, "docker-socket", "<unset>", "");
  fs.stringVar(out.hostGateway, "host-gateway", "<unset>", "");
  auto parsed = fs.parse(args);
  EXPECT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(fs.args().empty());
  return out;
}

TEST(AgentManagerTest, CommandLine) {
  struct Case {
    const char* name;
    std::string wireguardIP;
    std::optional<std::string> dockerSocket;
    std::optional<std::string> hostGateway;
    ParsedAgentFlags expected;
  };
  const Case cases[] = {
      {"all", "10.8.0.2", "/tmp/d.sock", "172.17.0.1", {"/c/agent.yml", "info", "10.8.0.2", "/tmp/d.sock", "172.17.0.1"}},
      {"empty ip, empty socket, empty gateway", "", "", "", {"/c/agent.yml", "info", "<unset>", "", "<unset>"}},
      {"none", "", std::nullopt, std::nullopt, {"/c/agent.yml", "info", "<unset>", "<unset>", "<unset>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig config{"https://api.localhost", "d", "t", c.wireguardIP, "", c.dockerSocket, c.hostGateway};
    auto args = AgentManager::arguments(config, "/c/agent.yml");
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
              (std::vector<std::string>{"--config", "/c/agent.yml", "--log-level", "info"}));
    auto got = parseAsTheAgent(args);
    EXPECT_EQ(got.config, c.expected.config);
    EXPECT_EQ(got.logLevel, c.expected.logLevel);
    EXPECT_EQ(got.wireguardIP, c.expected.wireguardIP);
    EXPECT_EQ(got.dockerSocket, c.expected.dockerSocket);
    EXPECT_EQ(got.hostGateway, c.expected.hostGateway);
  }
}

}  // namespace
}  // namespace tessal::app
