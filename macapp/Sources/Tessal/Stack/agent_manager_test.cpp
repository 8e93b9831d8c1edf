/*
 * Checks two static helpers of AgentManager with table-driven cases. arguments must build a
 * command line that the agent's own flag rules read back to the intended values, so each case
 * parses it with a flag set declared like the agent's. isAgentOn must decide, from a process table
 * holding one process, whether that process is an agent running on this home's configuration file.
 */
#include "Stack/agent_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/flags.h"
#include "tests/support/app/fixed_process_table.h"

namespace tessal::app {
namespace {

// The five values the agent would read; each case fills one as its expectation.
struct ParsedAgentFlags {
  std::string config, logLevel, wireguardIP, dockerSocket, hostGateway;
};

// The agent's own flag rules: what it would read from the list.
ParsedAgentFlags parseAsTheAgent(const std::vector<std::string>& args) {
  ParsedAgentFlags out;
  flags::FlagSet fs("tessal-agent");
  fs.stringVar(out.config, "config", "", "");
  fs.stringVar(out.logLevel, "log-level", "", "");
  // A default of "<unset>" tells a flag left out of the list apart from one given an empty value.
  fs.stringVar(out.wireguardIP, "wireguard-ip", "<unset>", "");
  fs.stringVar(out.dockerSocket, "docker-socket", "<unset>", "");
  fs.stringVar(out.hostGateway, "host-gateway", "<unset>", "");
  auto parsed = fs.parse(args);
  // EXPECT rather than ASSERT, since this function returns a value; a failed parse is recorded and
  // the partly filled result is still compared.
  EXPECT_TRUE(parsed) << parsed.error().message();
  // Every element must be used as a flag or its value; a stray positional argument fails the case.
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
  // The second row shows the rules arguments must keep: an empty WireGuard IP or gateway leaves
  // its flag out, while a docker socket given as an empty string is passed with an empty value;
  // nullopt leaves the flag out.
  const Case cases[] = {
      {"all", "10.8.0.2", "/tmp/d.sock", "172.17.0.1", {"/c/agent.yml", "info", "10.8.0.2", "/tmp/d.sock", "172.17.0.1"}},
      {"empty ip, empty socket, empty gateway", "", "", "", {"/c/agent.yml", "info", "<unset>", "", "<unset>"}},
      {"none", "", std::nullopt, std::nullopt, {"/c/agent.yml", "info", "<unset>", "<unset>", "<unset>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig config{"https://api.localhost", "d", "t", c.wireguardIP, "", c.dockerSocket, c.hostGateway};
    auto args = AgentManager::arguments(config, "/c/agent.yml");
    // Whatever follows, the list must open with the configuration path and the log level, in this
    // order.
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

// An agent is this home's by the configuration it runs on, whichever bundle
// or build it came from.
TEST(AgentManagerTest, AnAgentOfThisHomeRunsOnItsConfiguration) {
  using testing::FixedTable;
  using Args = std::vector<std::string>;
  const std::string ours = "/home/a/Library/Application Support/tessalapp.macapp/agent.yml";
  const std::string bundled = "/opt/Tessal.app/Contents/Helpers/tessal-agent";
  struct Case {
    const char* name;
    FixedTable::Entry entry;
    bool agent;
  };
  // The cases require that the configuration path is compared after normalising (the double slash
  // and "./" still match), that it counts only as the value of --config, and that the executable
  // decides when it can be read, the process name only when it cannot.
  const Case cases[] = {
      {"bundled, our configuration", {bundled, "tessal-agent", Args{bundled, "--config", ours, "--log-level", "info"}}, true},
      {"a build's agent, our configuration written loosely",
       {"/src/build/tessal-agent", "tessal-agent", Args{"tessal-agent", "--config", "/home/a/Library//Application Support/./tessalapp.macapp/agent.yml"}}, true},
      {"a script named tessal-agent", {"/bin/sh", "tessal-agent", Args{"/bin/sh", bundled, "--config", ours}}, false},
      {"executable unreadable, named tessal-agent", {std::nullopt, "tessal-agent", Args{bundled, "--config", ours}}, true},
      {"another home's configuration", {bundled, "tessal-agent", Args{bundled, "--config", "/home/b/Library/Application Support/tessalapp.macapp/agent.yml"}}, false},
      {"no configuration", {bundled, "tessal-agent", Args{bundled, "--log-level", "info"}}, false},
      {"--config last", {bundled, "tessal-agent", Args{bundled, "--config"}}, false},
      {"our configuration as another flag's value", {bundled, "tessal-agent", Args{bundled, "--docker-socket", ours}}, false},
      {"another program on our configuration", {"/usr/bin/less", "less", Args{"less", "--config", ours}}, false},
      {"arguments unreadable", {bundled, "tessal-agent", std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedTable table;
    // A fresh table per case, holding only pid 100, so no entry carries over.
    table.entries[100] = c.entry;
    EXPECT_EQ(AgentManager::isAgentOn(table, 100, ours), c.agent);
  }
}

}  // namespace
}  // namespace tessal::app
