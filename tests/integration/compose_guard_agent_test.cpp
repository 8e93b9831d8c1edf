// The real agent on the real engine and docker compose, through its local
// API: compose bodies that used to end the agent, and bodies whose comments
// hide members from yaml-cpp but not from compose's reader, each become that
// instance's error; the agent stays up and none of their containers is made.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unixhttp.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/docker_names.h"
#include "tests/integration/source_dir.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;
using testing::kDockerSocket;
using testing::scaled;
using testsupport::eventually;
using ::testing::HasSubstr;

class ComposeGuardAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dockerCommand({"version"}).status != 0) GTEST_SKIP() << "no Docker engine at " << kDockerSocket;
    if (dockerCommand({"compose", "version"}).status != 0) GTEST_SKIP() << "no docker compose (run scripts/setup)";
    image_ = "tessal-test/guard-" + testing::runId() + ":1";
    auto made = testsupport::runProgram({testing::dockerFixture("make-busybox-image").string(), image_}, scratch_.path());
    ASSERT_EQ(made.status, 0) << made.err;

    socket_ = (home_.path() / "agent.sock").string();
    std::ofstream(home_.path() / "agent.yml") << "paths:\n  socket: " << socket_ << "\ningress:\n  disabled: true\n";
    agent_ = std::make_unique<AgentProcess>(
        std::getenv("TESSAL_AGENT_BIN"),
        std::vector<std::string>{"--config", (home_.path() / "agent.yml").string(), "--docker-socket", kDockerSocket},
        AgentProcess::Env{{"HOME", home_.path().string()},
                          {"TESSAL_CREDENTIALS_DIR", (home_.path() / "credentials").string()},
                          {"TESSAL_LOG_LEVEL", "debug"},
                          {"DOCKER_HOST", std::nullopt},
                          {"DOCKER_HOST_SOCKET", std::nullopt},
                          {"TESSAL_HOST_GATEWAY", std::nullopt}});
    ASSERT_TRUE(agent_->started());
    ASSERT_TRUE(agent_->waitForLine("\"msg\":\"ipc listening\"", scaled(10s))) << agent_->stderrText();
  }

  void TearDown() override {
    if (agent_) {
      agent_->signal(SIGTERM);
      EXPECT_EQ(agent_->waitExit(scaled(30s)), 0);
      if (HasFailure()) std::cerr << "agent stderr:\n" << agent_->stderrText() << '\n';
    }
    for (const auto& id : ids_) {
      for (std::string kind : {"container", "volume", "network"}) {
        const std::string all = kind == "container" ? "-aq" : "-q";
        auto objects = dockerCommand({kind, "ls", all, "--filter", "label=com.docker.compose.project=tessal-" + id});
        std::istringstream names(objects.out);
        for (std::string name; names >> name;) dockerCommand({kind, "rm", "-f", name});
      }
    }
    if (!image_.empty()) dockerCommand({"rmi", "-f", image_});
  }

  testsupport::RunResult dockerCommand(std::vector<std::string> args) {
    args.insert(args.begin(), {"docker", "-H", std::string("unix://") + kDockerSocket});
    return testsupport::runProgram(args, scratch_.path());
  }

  Result<unixhttp::Response> call(const std::string& method, const std::string& target, const std::string& body = "") {
    unixhttp::Client client(socket_, unixhttp::Options{.host = "agent"});
    unixhttp::Request request{.method = method, .target = target, .body = body};
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    return client.send(request);
  }

  // A compose instance of a template that allows unpinned images, or with
  // `digests` one that pins them; its id carries this run's mark.
  std::string putCompose(const std::string& name, const std::string& body, json config = json::object(),
                         json digests = nullptr, const std::string& envFile = "") {
    const std::string id = "guard-" + testing::runId() + "-" + name;
    ids_.push_back(id);
    json spec = {{"compose_body", body},
                 {"primary_service", "app"},
                 {"primary_port", 8080},
                 {"allow_unpinned_images", digests.is_null()},
                 {"config", std::move(config)}};
    if (!digests.is_null()) spec["image_digests"] = std::move(digests);
    if (!envFile.empty()) spec["env_file"] = envFile;
    json request = {{"id", id}, {"template_id", "guard"}, {"runtime", "compose"}, {"config", spec}};
    auto answer = call("POST", "/v1/admin/instances", request.dump());
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error().message());
    return id;
  }

  // The observed state of each instance, from the local API's list; nothing
  // when the agent does not answer.
  std::optional<std::map<std::string, std::string>> observedStates() {
    std::map<std::string, std::string> states;
    auto answer = call("GET", "/v1/admin/instances");
    if (!answer || answer->status != 200) return std::nullopt;
    for (const auto& instance : json::parse(answer->body, nullptr, false)) {
      states[instance.value("id", "")] = instance.value("observed_state", "");
    }
    return states;
  }

  // The agent's error log line for the instance's failed apply.
  std::string applyError(const std::string& id) {
    auto line = agent_->waitForLine("\"instance\":\"" + id + "\",\"err\":", scaled(10s));
    if (!line) return "";
    return json::parse(*line, nullptr, false).value("err", "");
  }

  std::string projectContainers(const std::string& id) {
    return dockerCommand({"ps", "-aq", "--filter", "label=com.docker.compose.project=tessal-" + id}).out;
  }

  testsupport::TempDir home_;
  testsupport::TempDir scratch_;
  std::string socket_;
  std::string image_;
  std::vector<std::string> ids_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(ComposeGuardAgentTest, BadBodiesAreTheInstancesErrorsTheAgentStaysUpAndStartsNothing) {
  const std::string service = "services:\n  app:\n    image: " + image_;
  struct Row {
    std::string name;
    std::string body;
    json config;
    std::string wantError;  // "" for any error: the policy's, or what its refusal text threw
    json digests = nullptr;  // the template pins its images
    std::string envFile;
  };
  // A pinned image no engine here holds; a pull of it goes to loopback only.
  const std::string pinned = "127.0.0.1:1/tessal-guard:1";
  std::vector<Row> rows = {
      // yaml-cpp decodes "\N" to the byte 0x85, which no JSON text may hold.
      {"next-line-escape", service + "\n    security_opt: [[\"\\N\"]]\n", json::object(), ""},
      {"nbsp-escape", service + "\n    security_opt: [[\"\\_\"]]\n", json::object(), ""},
      {"next-line-key", service + "\n    security_opt: [{\"\\N\": 1}]\n", json::object(), ""},
      // Compose's reader ends the comment at U+2028 and would run the rest.
      {"line-separator", service + " # note\u2028    privileged: true\n", json::object(),
       "yaml: line 3: U+2028 (line separator) is not allowed"},
      // A value stays the text it fills: here an image no engine takes.
      {"line-separator-in-value", "services:\n  app:\n    image: ${cfg.note}\n",
       json{{"note", image_ + " # x\u2028    privileged: true"}}, ""},
      // Pinned or not, no template has compose bind the engine's socket.
      {"pinned-socket-secret",
       "services:\n  app:\n    image: " + pinned + "\n    secrets: [s]\nsecrets:\n  s: {file: /var/run/docker.sock}\n",
       json::object(), "render: compose body: secrets.s: key \"file\" is not allowed",
       json{{pinned, "sha256:" + std::string(64, 'a')}}},
  };
  // No value goes into code, nor chooses what runs, pinned or not: each is
  // refused by its key, or by its name for the env file's, and the refusal
  // names the route through the environment.
  const json digests = {{pinned, "sha256:" + std::string(64, 'a')}};
  const std::string pinnedService = "services:\n  app:\n    image: " + pinned;
  const json runs = {{"v", "$(touch RAN)"}};
  const std::string inShLine =
      ", a line that sh runs as code — no quoting keeps a value plain data there: add CFG_V: \"${cfg.v}\" to the "
      "service's \"environment\" and read it in the line as \"$$CFG_V\", in double quotes, never inside single quotes";
  rows.push_back({"sh-c-command", service + "\n    command: [\"sh\", \"-c\", \"exec app --name ${cfg.v}\"]\n", runs,
                  "render: cfg.v: its placeholder stands in services.app.command[2]" + inShLine});
  rows.push_back({"pinned-cmd-health-check",
                  pinnedService + "\n    healthcheck: {test: [CMD, sh, -c, \"echo ${cfg.v}\"]}\n", runs,
                  "render: cfg.v: its placeholder stands in services.app.healthcheck.test[3]" + inShLine, digests});
  rows.push_back({"timeout-one-text", service + "\n    command: \"timeout 10 sh -c 'echo ${cfg.v}'\"\n", runs,
                  "render: cfg.v: its placeholder stands in services.app.command" + inShLine});
  rows.push_back({"bash-builtin", service + "\n    healthcheck: {test: \"printf -v '${cfg.v}' x\"}\n",
                  json{{"v", "a[$(touch RAN)]"}},
                  "render: cfg.v: its placeholder stands in services.app.healthcheck.test, a health check's shell line"});
  rows.push_back({"env-chooses-the-program", service + "\n    command: [env, \"${cfg.v}\"]\n",
                  json{{"v", "-Stouch RAN"}},
                  "render: cfg.v: its placeholder stands in services.app.command[1], what env runs, which a value would "
                  "choose — name it in the template"});
  rows.push_back({"interpreter", pinnedService + "\n    command: [python3, -c, \"print('${cfg.v}')\"]\n", runs,
                  "render: cfg.v: its placeholder stands in services.app.command[2], code that python3 runs", digests});
  rows.push_back({"pinned-gosu-env-file",
                  pinnedService + "\n    command: [gosu, nobody, sh, -c, \"echo ${GREETING:-hello}\"]\n",
                  json::object(),
                  "render: compose body: services.app.command[4]: compose would fill \"${GREETING:-hello}\" in from "
                  "the env file, whose values are the user's, into a line that sh runs as code — no quoting keeps a "
                  "value plain data there: add GREETING: \"${GREETING:-hello}\" to the service's \"environment\" and "
                  "read it in the line as \"$${GREETING:-hello}\", in double quotes, never inside single quotes",
                  digests, "GREETING=$(touch RAN)\n"});
  std::vector<std::string> bad;
  for (const auto& row : rows) bad.push_back(putCompose(row.name, row.body, row.config, row.digests, row.envFile));
  // Queued behind the others: it is applied only if the agent lived through
  // them. It takes the route the refusals name.
  const std::string good = putCompose(
      "good", service + "\n    environment: {V: \"${cfg.v}\"}\n    healthcheck: {test: \"echo \\\"$$V\\\"\"}\n", runs);

  std::optional<std::map<std::string, std::string>> states;
  ASSERT_TRUE(eventually(
      [&] {
        states = observedStates();
        if (!states) return true;  // the agent is gone: no use waiting
        for (const auto& id : bad) {
          if ((*states)[id] != "error") return false;
        }
        return (*states)[good] == "installed";
      },
      120s, 100ms))
      << json(*states).dump();
  ASSERT_TRUE(states) << "the agent stopped answering";

  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::string err = applyError(bad[i]);
    EXPECT_NE(err, "");
    if (!rows[i].wantError.empty()) {
      EXPECT_THAT(err, HasSubstr(rows[i].wantError));
    }
    EXPECT_EQ(projectContainers(bad[i]), "");
  }
  EXPECT_NE(projectContainers(good), "");
  auto health = call("GET", "/v1/health");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace tessal
