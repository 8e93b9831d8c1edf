/*
 * Checks the text agentConfigText writes by reading it back with the agent's own parser
 * (config::parse) and with yaml-cpp: the line count, the fixed ingress lines, each value returned
 * unchanged however odd its bytes, the docker section only with an executable tool, and the proxy
 * image only from TESSAL_PROXY_IMAGE. Each loop case makes its own FakePlaces, so a docker tool
 * written for one case is not seen by the next. The environment variable is cleared around the
 * calls that read it, so one test's image cannot add a line to another's text.
 */
#include "Stack/agent_config_file.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/internal/config/config.h"
#include "tests/support/app/fake_places.h"

namespace tessal::app {
namespace {

// Writes a small shell script where bundleHasDockerTool looks and sets its permission bits, which
// alone decide whether the tool counts as executable.
void makeDockerTool(const Places& places, std::filesystem::perms perms) {
  auto tool = places.bundleHelpers() / "docker";
  std::ofstream(tool) << "#!/bin/sh\n";
  std::filesystem::permissions(tool, perms);
}

// TESSAL_PROXY_IMAGE is unset first because a set image adds an "image" line and would throw off
// the line counts below.
TEST(AgentConfigFileTest, LinesAsTheAgentReadsThem) {
  ::unsetenv("TESSAL_PROXY_IMAGE");
  // Every kind of character a value may hold: quotes, backslashes, line
  // breaks, tabs, DEL, C1 controls, separators, non-ASCII and invalid bytes.
  const std::string nasty = "a\"b\\c\nd: x\r\t\x01\x7f\xc2\x85\xc2\x9f\xe2\x80\xa8 é ☃ #{}[]'";
  struct Case {
    const char* name;
    AgentConfig config;
    bool dockerTool;
  };
  // Fields follow AgentConfig's order: API URL, device id, token, wireguard IP, registry URL,
  // socket path, gateway. The second case shows that an empty gateway string counts as no gateway
  // and writes no publishAddress line.
  const Case cases[] = {
      {"plain", {"https://api.localhost", "dev-1", "tok", "10.0.0.2", "https://reg.localhost", "/tmp/d.sock", "172.17.0.1"}, true},
      {"empty wireguard ip, empty socket, empty gateway", {"https://api.localhost", "dev-1", "tok", "", "", "", ""}, true},
      {"no docker tool", {"https://api.localhost", "dev-1", "tok", "10.0.0.2", "https://reg.localhost", std::nullopt, std::nullopt}, false},
      {"token of every kind", {"https://api.localhost", nasty, nasty, nasty, nasty, std::nullopt, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePlaces fake;
    const auto& places = fake.places();
    if (c.dockerTool) makeDockerTool(places, std::filesystem::perms::owner_all);
    auto text = agentConfigText(c.config, places);

    EXPECT_FALSE(text.ends_with('\n'));
    size_t lines = std::count(text.begin(), text.end(), '\n') + 1;
    const bool gateway = c.config.hostGatewayIP && !c.config.hostGatewayIP->empty();
    // Seventeen lines: server 1+3, registry 1+1, paths 1+3, ingress 1+4, telemetry 1+1. The docker
    // section adds 1+3 (21), and a non-empty gateway adds one more.
    EXPECT_EQ(lines, (c.dockerTool ? 21u : 17u) + (gateway ? 1u : 0u));
    EXPECT_TRUE(text.starts_with("server:\n  url: \"" + c.config.apiBaseURL + "\"\n"));
    EXPECT_NE(text.find("\ningress:\n  disabled: false\n  containerized: true\n  httpPort: 8080\n  httpsPort: 8443\n"),
              std::string::npos);

    auto parsed = config::parse(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->server.DeviceID, c.config.deviceId);
    EXPECT_EQ(parsed->server.AuthToken, c.config.installToken);
    EXPECT_EQ(parsed->registry.URL, c.config.registryURL);
    EXPECT_EQ(parsed->telemetry.WireguardIP, c.config.wireguardIP);
    auto data = places.agentDataFolder();
    EXPECT_EQ(parsed->paths.CaddyConfig, (data / "caddy/config").string());
    EXPECT_EQ(parsed->paths.CaddyData, (data / "caddy/data").string());
    EXPECT_EQ(parsed->paths.ComposeRoot, (data / "compose").string());
    EXPECT_EQ(parsed->ingress.HTTPPort, 8080);
    EXPECT_TRUE(parsed->ingress.Containerized);
    // The proxy's ports on the gateway alone; every address without one.
    EXPECT_EQ(parsed->ingress.PublishAddress, gateway ? *c.config.hostGatewayIP : "");
    if (c.dockerTool) {
      EXPECT_EQ(parsed->docker.Bin, (places.bundleHelpers() / "docker").string());
      // The relay in the app folder's private "run" (these places have no runtime folder).
      EXPECT_EQ(parsed->docker.Host, "unix://" + (places.appFolder() / "run/docker.sock").string());
      EXPECT_EQ(parsed->docker.ConfigDir, (places.bundleHelpers() / "docker-config").string());
    } else {
      EXPECT_EQ(text.find("docker:"), std::string::npos);
    }
    // No value added a key of its own.
    auto doc = YAML::Load(text);
    // The top-level keys are server, registry, paths, ingress and telemetry, plus docker when
    // present. A value that escaped its quotes would add a key here or under server.
    EXPECT_EQ(doc.size(), c.dockerTool ? 6u : 5u);
    EXPECT_EQ(doc["server"].size(), 3u);
  }
}

// The agent keeps its pinned proxy image unless the environment names
// another, as scripts/run does for the image it makes from the caddy scripts/setup fetches.
TEST(AgentConfigFileTest, TheProxyImageComesFromTheEnvironmentOnly) {
  testing::FakePlaces fake;
  AgentConfig config{"https://api.localhost", "dev-1", "t", "", "", std::nullopt, std::nullopt};
  // The empty image writes no key at all, so the parser's empty default is what comes back. The
  // quote-and-line-break image must come back whole.
  for (const char* image : {"", "tessal-local/debian-caddy", "x\"y\nz: 1"}) {
    SCOPED_TRACE(image);
    ::setenv("TESSAL_PROXY_IMAGE", image, 1);
    auto parsed = config::parse(agentConfigText(config, fake.places()));
    ::unsetenv("TESSAL_PROXY_IMAGE");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->ingress.Image, image);
  }
}

// 0xFF is never valid in UTF-8. The expected DeviceID holds U+FFFD, encoded as EF BF BD, in its
// place.
TEST(AgentConfigFileTest, InvalidBytesBecomeReplacementCharacters) {
  testing::FakePlaces fake;
  AgentConfig config{"https://api.localhost", "x\xff" "y", "t", "", "", std::nullopt, std::nullopt};
  auto parsed = config::parse(agentConfigText(config, fake.places()));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->server.DeviceID, "x\xef\xbf\xbdy");
}

// Both a file without execute bits and a directory named "docker" must not count as the tool.
TEST(AgentConfigFileTest, DockerToolThatIsNotExecutableLeavesTheSectionOut) {
  testing::FakePlaces fake;
  makeDockerTool(fake.places(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(bundleHasDockerTool(fake.places()));
  std::filesystem::remove(fake.places().bundleHelpers() / "docker");
  std::filesystem::create_directory(fake.places().bundleHelpers() / "docker");
  EXPECT_FALSE(bundleHasDockerTool(fake.places()));
}

}  // namespace
}  // namespace tessal::app
