// The agent's entry as a whole process: command line, configuration, state
// folder, store, signals and exit statuses.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tests/integration/agent_process.h"

namespace tessal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::scaled;

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class AgentEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TESSAL_AGENT_BIN");
    ASSERT_NE(bin, nullptr) << "TESSAL_AGENT_BIN not set";
    bin_ = bin;
    std::string tmpl = (fs::temp_directory_path() / "agent_entry.XXXXXX").string();
    home_ = mkdtemp(tmpl.data());
    dataDir_ = home_ / "Library" / "Application Support" / "tessal";
  }
  void TearDown() override {
    if (HasFailure() && agent_) std::cerr << "agent stderr:\n" << agent_->stderrText() << '\n';
    agent_.reset();
    fs::remove_all(home_);
  }

  AgentProcess& start(const std::vector<std::string>& args, AgentProcess::Env env = {}) {
    env.emplace("HOME", home_.string());
    for (const char* name : {"TESSAL_LOG_LEVEL", "DOCKER_HOST_SOCKET", "TESSAL_HOST_GATEWAY",
                             "TESSAL_CREDENTIALS_DIR"}) {
      env.emplace(name, std::nullopt);
    }
    agent_ = std::make_unique<AgentProcess>(bin_, args, env);
    EXPECT_TRUE(agent_->started());
    return *agent_;
  }

  std::string writeFile(const std::string& name, const std::string& text) {
    fs::path p = home_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // The JSON object of the first stderr line containing needle.
  nlohmann::json logLine(std::string_view needle) {
    auto line = agent_->waitForLine(needle, scaled(5s));
    if (!line) {
      ADD_FAILURE() << "no line with " << needle;
      return nlohmann::json::object();
    }
    auto parsed = nlohmann::json::parse(*line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << *line;
    return parsed;
  }

  std::string bin_;
  fs::path home_;
  fs::path dataDir_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(AgentEntryTest, CommandLineErrorsExitTwoWithUsage) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string firstLine;
  };
  const Row rows[] = {
      {"unknown flag", {"-bogus"}, "flag provided but not defined: -bogus"},
      {"bad duration", {"--reconcile-interval", "abc"}, R"(invalid value "abc" for flag -reconcile-interval: parse error)"},
      {"missing value", {"-config"}, "flag needs an argument: -config"},
      {"bad boolean", {"-once=x"}, R"(invalid boolean value "x" for -once: parse error)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentProcess& agent = start(row.args);
    EXPECT_EQ(agent.waitExit(scaled(5s)), 2);
    const std::string& err = agent.stderrText();
    EXPECT_TRUE(err.starts_with(row.firstLine + "\nUsage of " + bin_ + ":\n")) << err;
    EXPECT_NE(err.find("  -config string\n    \tpath to agent.yml (default: /etc/tessal/agent.yml)\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(dataDir_));
  }
}

TEST_F(AgentEntryTest, HelpExitsZeroAndShowsEnvironmentDefaults) {
  AgentProcess& agent = start({"-h"}, {{"TESSAL_LOG_LEVEL", "warn"},
                                       {"DOCKER_HOST_SOCKET", "/tmp/test-docker.sock"},
                                       {"TESSAL_HOST_GATEWAY", "172.17.0.1"}});
  EXPECT_EQ(agent.waitExit(scaled(5s)), 0);
  EXPECT_EQ(agent.stderrText(),
            "Usage of " + bin_ +
                ":\n"
                "  -config string\n"
                "    \tpath to agent.yml (default: /etc/tessal/agent.yml)\n"
                "  -docker-socket string\n"
                "    \tpath to docker.sock (default \"/tmp/test-docker.sock\")\n"
                "  -host-gateway string\n"
                "    \tVZ gateway IP that VM containers use to reach the macOS host; resolves ${host.gateway} "
                "(macOS host-services) (default \"172.17.0.1\")\n"
                "  -log-level string\n"
                "    \tdebug|info|warn|error (default \"warn\")\n"
                "  -once\n"
                "    \trun a single reconcile pass and exit (useful for tests)\n"
                "  -reconcile-interval duration\n"
                "    \treconcile loop period (default 30s)\n"
                "  -wireguard-ip string\n"
                "    \toverride the tessal WG IP reported in telemetry (macOS)\n");
  EXPECT_FALSE(fs::exists(dataDir_));
}

TEST_F(AgentEntryTest, MalformedConfigExitsOneNamingTheFile) {
  std::string path = writeFile("agent.yml", "server:\n\turl: https://cloud.localhost\n");
  AgentProcess& agent = start({"--config", path});
  EXPECT_EQ(agent.waitExit(scaled(5s)), 1);
  nlohmann::json line = logLine("load config");
  EXPECT_EQ(line.value("level", ""), "ERROR");
  EXPECT_EQ(line.value("path", ""), path);
  EXPECT_TRUE(line.value("err", "").starts_with("parse " + path + ": ")) << line.dump();
  EXPECT_FALSE(fs::exists(dataDir_));
}

TEST_F(AgentEntryTest, StartsOnDefaultsAndStopsCleanlyOnSignal) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int sig;
  };
  const Row rows[] = {
      {"SIGTERM", {}, SIGTERM},
      {"SIGINT, verify-release after a flag is no subcommand", {"-log-level", "debug", "verify-release"}, SIGINT},
  };
  // The default configuration file, only to keep the proxy out: its
  // bootstrap would pull an image.
  fs::create_directories(dataDir_);
  std::ofstream(dataDir_ / "agent.yml") << "ingress:\n  disabled: true\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentProcess& agent = start(row.args);
    nlohmann::json starting = logLine("agent starting");
    EXPECT_EQ(starting.value("level", ""), "INFO");
    EXPECT_EQ(starting.value("config", ""), (dataDir_ / "agent.yml").string());
    EXPECT_EQ(starting.value("state_db", ""), (dataDir_ / "agent.db").string());
    EXPECT_EQ(starting.value("server", "?"), "");
    nlohmann::json ready = logLine("store ready");
    EXPECT_EQ(ready.value("schema_version", ""), "3") << ready.dump();
    EXPECT_TRUE(fs::is_regular_file(dataDir_ / "agent.db"));
    nlohmann::json auditReady = logLine("audit log ready");
    EXPECT_EQ(auditReady.value("path", ""), (dataDir_ / "audit.log").string());
    EXPECT_EQ(fs::status(dataDir_).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);

    agent.signal(row.sig);
    EXPECT_EQ(agent.waitExit(scaled(5s)), 0);
    nlohmann::json down = logLine("agent shutting down");
    EXPECT_EQ(down.value("level", ""), "INFO");
    {
      // The start is the newest audit line (each row starts the agent again).
      std::ifstream in(dataDir_ / "audit.log");
      std::string line, last;
      while (std::getline(in, line)) last = line;
      nlohmann::json entry = nlohmann::json::parse(last, nullptr, false);
      EXPECT_EQ(entry.value("op", ""), "agent.start") << last;
      EXPECT_EQ(entry.value("actor", ""), "agent") << last;
      // The platform word and the source's short revision ("dev" outside a checkout).
      const std::string version = entry["params"].value("version", "");
      EXPECT_TRUE(std::regex_match(version, std::regex("linux-([0-9a-f]{7,}|dev)"))) << last;
    }
    EXPECT_EQ(agent.stderrText().find("ERROR"), std::string::npos) << agent.stderrText();
  }
}

TEST_F(AgentEntryTest, UserAndPasswordOfTheServerUrlAreNotLogged) {
  // Port 1 on loopback: the exchange fails at once and nothing leaves the
  // machine. No proxy: its folders would be the machine's own.
  std::string config = writeFile("agent.yml",
                                 "server:\n  url: https://cloud-user:cloud-pass@127.0.0.1:1/\n"
                                 "  deviceId: dev-1\n  authToken: install-1\ningress:\n  disabled: true\n");
  AgentProcess& agent = start({"-config=" + config, "-docker-socket=" + (home_ / "no-docker.sock").string()});
  EXPECT_EQ(logLine("agent starting").value("server", ""), "https://REDACTED@127.0.0.1:1/");
  nlohmann::json incomplete = logLine("bootstrap incomplete");
  EXPECT_TRUE(incomplete.value("err", "").starts_with("rpi-device: Post \"https://REDACTED@127.0.0.1:1/auth/rpi-device\""))
      << incomplete.dump();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(scaled(10s)), 0);
  EXPECT_EQ(agent.stderrText().find("cloud-pass"), std::string::npos) << agent.stderrText();
  EXPECT_EQ(agent.stderrText().find("cloud-user"), std::string::npos) << agent.stderrText();
}

TEST_F(AgentEntryTest, StateFolderThatCannotBeMadeExitsOne) {
  // A file where a folder should be stops even root.
  writeFile("blocker", "");
  std::string config = writeFile("agent.yml", "paths:\n  stateDb: " + (home_ / "blocker/state/agent.db").string() + "\n");
  AgentProcess& agent = start({"-config=" + config});
  EXPECT_EQ(agent.waitExit(scaled(5s)), 1);
  nlohmann::json line = logLine("mkdir state dir");
  EXPECT_EQ(line.value("level", ""), "ERROR");
  EXPECT_EQ(line.value("err", ""), "mkdir " + (home_ / "blocker").string() + ": not a directory");
  EXPECT_EQ(agent.stderrText().find("store ready"), std::string::npos);
}

TEST_F(AgentEntryTest, CorruptDatabaseExitsOneAndIsLeftAlone) {
  fs::create_directories(dataDir_);
  std::string garbage(8192, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
  std::ofstream(dataDir_ / "agent.db", std::ios::binary) << garbage;

  AgentProcess& agent = start({});
  EXPECT_EQ(agent.waitExit(scaled(5s)), 1);
  nlohmann::json line = logLine("open store");
  EXPECT_EQ(line.value("level", ""), "ERROR");
  EXPECT_FALSE(line.value("err", "").empty());
  EXPECT_EQ(readBytes(dataDir_ / "agent.db"), garbage);
  EXPECT_EQ(agent.stderrText().find("store ready"), std::string::npos);
}

}  // namespace
}  // namespace tessal
