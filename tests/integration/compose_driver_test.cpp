// The compose driver and the log fetcher against the real docker tool and
// engine: "docker compose" (on Debian, docker-compose behind our CLI plugin)
// runs a two-service project with a named volume; stop keeps the volume,
// removal drops it. Images come from docker import; names carry this run's id.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/internal/logs/fetcher.h"
#include "agent/internal/runtime/compose/compose_file.h"
#include "agent/internal/runtime/compose/driver.h"
#include "agent/internal/runtime/compose/store_marks.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "agent/internal/runtime/container/test_support.h"
#include "common/trim_space.h"
#include "tests/integration/docker_names.h"
#include "tests/integration/source_dir.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_tcp.h"
#include "tests/support/program_runner.h"

namespace tessal::compose {
namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using tessal::app::testing::ScopedEnv;
using tessal::testing::runId;

// The values an env file may hold that compose or python-dotenv would read
// as a variable, a command or an escape.
const std::vector<std::string>& dollarValues() {
  static const std::vector<std::string> values = {"Xy7$kLm9!", "secret$", "a$$b", "${HOME}", "$(id)", "${X:-y}"};
  return values;
}

// The values that YAML, compose or a shell would read as something else
// where they were pasted into text.
const std::vector<std::string>& oddValues() {
  static const std::vector<std::string> values = {
      "#x", "&a", "!b", "*c", "@d", "%e", "pa #ss ", " lead", "trail ", "|", ">", "a\\b", "\\\\", "a\", \"b",
      "pa\"ss", "\n", "Xy7$kLm9!", "${HOME}", "0x1F", "1e3", "it's", "secret$", "a$$b", "$(id)", "${X:-y}"};
  return values;
}

class Secrets final : public container::SecretProvider {
 public:
  Result<std::string> EnsureTemplateSecret(std::stop_token, std::string_view, std::string_view key, std::string_view,
                                           int64_t) override {
    // "v0", "v1", ... are the odd values.
    if (key.starts_with("v")) return oddValues().at(std::stoul(std::string(key.substr(1))));
    return std::string(key) + "-secret";
  }
  Status DropTemplateSecrets(std::stop_token, std::string_view instanceId) override {
    dropped.emplace_back(instanceId);
    return {};
  }
  std::vector<std::string> dropped;
};

class ComposeDriverIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("TESSAL_MIN_FREE_DISK_BYTES", "1", 1); }

  void SetUp() override {
    if (!fs::exists(tessal::testing::kDockerSocket)) GTEST_SKIP() << "no Docker engine";
    if (docker({"compose", "version"}).status != 0) GTEST_SKIP() << "no docker compose (run scripts/setup)";
    auto made = tt::runProgram({tessal::testing::dockerFixture("make-busybox-image").string(), image_}, scratch_.path());
    ASSERT_EQ(made.status, 0) << made.err;
  }

  void TearDown() override {
    for (const auto& id : {id_, "other-" + runId()}) (void)driver_.Remove({}, id);
    for (const auto& id : probeIds_) (void)driver_.Remove({}, id);
    docker({"rm", "-f", "tessal-x1y-" + runId()});
    docker({"image", "rm", "-f", image_});
    if (HasFailure()) std::cerr << "driver log:\n" << log_.text();
  }

  tt::RunResult docker(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    return tt::runProgram(args, scratch_.path());
  }

  Spec spec() const {
    Spec s;
    s.composeBody = fmt::format(
        "services:\n"
        "  web:\n"
        "    image: {0}\n"
        "    command: [\"/bin/sh\", \"-c\", \"echo started $$MOTD; exec sleep 600\"]\n"
        "    environment:\n"
        "      MOTD: \"${{cfg.motd}}\"\n"
        "      PW: \"${{secret.pw}}\"\n"
        "    volumes: [\"data:/data\"]\n"
        "    stop_grace_period: 1s\n"
        "  db:\n"
        "    image: {0}\n"
        "    stop_grace_period: 1s\n"
        "volumes:\n"
        "  data:\n",
        image_);
    s.primaryService = "web";
    s.primaryPort = 8080;
    s.allowUnpinnedImages = true;
    s.config = {{"motd", "hello"}};
    s.secretsSchema = {{.key = "pw", .length = 8, .charset = ""}};
    return s;
  }

  std::vector<std::string> projectVolumes() {
    auto ls = docker({"volume", "ls", "-q", "--filter", "label=com.docker.compose.project=tessal-" + id_});
    std::vector<std::string> out;
    std::istringstream in(ls.out);
    for (std::string v; in >> v;) out.push_back(v);
    return out;
  }

  tt::TempDir scratch_;
  container::testing::MemoryLog log_;
  Secrets secrets_;
  const std::string image_ = "tessal-it/compose:" + runId();
  const std::string id_ = "proj-" + runId();
  std::vector<std::string> probeIds_;
  const std::string mark_ = "compose-it-" + runId();
  Driver driver_{(scratch_.path() / "compose").string(), &secrets_, DockerCLI{}, log_.logger(), mark_};
};

TEST_F(ComposeDriverIntegrationTest, UpStopKeepsDataStartAgainAndRemove) {
  auto applied = driver_.Apply({}, id_, "tpl", spec());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(*applied);
  auto status = driver_.Status({}, id_);
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_EQ(status->size(), 2u);
  EXPECT_EQ((*status)[0].Service, "db");
  EXPECT_EQ((*status)[1].Service, "web");
  EXPECT_EQ((*status)[1].Name, Driver::PrimaryContainerName(id_, "web"));
  EXPECT_EQ((*status)[1].State, "running");
  EXPECT_EQ((*status)[1].Image, image_);
  // The primary service joined the edge network.
  auto networks = docker({"inspect", "--format", "{{json .NetworkSettings.Networks}}",
                          Driver::PrimaryContainerName(id_, "web")});
  EXPECT_THAT(networks.out, HasSubstr("\"tessal-edge\""));
  const std::string web = Driver::PrimaryContainerName(id_, "web");
  ASSERT_EQ(docker({"exec", web, "sh", "-c", "echo kept > /data/f"}).status, 0);

  // The same body again: no change, and the project stays up.
  auto again = driver_.Apply({}, id_, "tpl", spec());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);

  // The logs of the project: the first container listed, and both services.
  logs::Fetcher fetcher;
  auto fetched = fetcher.Fetch({}, std::chrono::seconds(15), id_, "web", 10, true);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->container, web);
  EXPECT_THAT(fetched->logs, HasSubstr("started hello"));
  EXPECT_THAT(fetched->services, ::testing::UnorderedElementsAre("web", "db"));

  // Stop takes the containers down and keeps the volume, the workspace and
  // the secrets; a second stop has nothing to do.
  auto stopped = driver_.Stop({}, id_);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(*stopped);
  status = driver_.Status({}, id_);
  ASSERT_TRUE(status);
  EXPECT_THAT(*status, IsEmpty());
  EXPECT_EQ(projectVolumes().size(), 1u);
  EXPECT_TRUE(fs::exists(driver_.Workspace(id_) + "/docker-compose.yml"));
  EXPECT_THAT(secrets_.dropped, IsEmpty());
  auto stoppedAgain = driver_.Stop({}, id_);
  ASSERT_TRUE(stoppedAgain);
  EXPECT_FALSE(*stoppedAgain);

  // Started again, the data is still there.
  auto restarted = driver_.Apply({}, id_, "tpl", spec());
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_FALSE(*restarted);
  EXPECT_EQ(docker({"exec", web, "sh", "-c", "read line < /data/f; echo $line"}).out, "kept\n");

  auto removed = driver_.Remove({}, id_);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_THAT(projectVolumes(), IsEmpty());
  EXPECT_FALSE(fs::exists(driver_.Workspace(id_)));
  EXPECT_THAT(secrets_.dropped, ElementsAre(id_));
  auto listed = driver_.List({});
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, IsEmpty());
}

// Every object compose makes for the project carries the store's mark, so
// that another store's removal or Pause, finding the same project name,
// leaves them alone.
TEST_F(ComposeDriverIntegrationTest, EveryObjectOfTheProjectCarriesTheStoresMark) {
  auto applied = driver_.Apply({}, id_, "tpl", spec());
  ASSERT_TRUE(applied) << applied.error().message();
  const std::string project = Driver::ProjectName(id_);
  const std::pair<std::string, std::string> objects[] = {
      {"container", Driver::PrimaryContainerName(id_, "web")},
      {"container", Driver::PrimaryContainerName(id_, "db")},
      {"volume", project + "_data"},
      {"network", project + "_default"},
  };
  for (const auto& [kind, name] : objects) {
    SCOPED_TRACE(name);
    const std::string at = kind == "container" ? ".Config.Labels" : ".Labels";
    auto labels = docker({kind, "inspect", "-f",
                          fmt::format(R"({{{{index {0} "tessal.store"}}}} {{{{index {0} "tessal.managed"}}}})", at), name});
    ASSERT_EQ(labels.status, 0) << labels.err;
    EXPECT_EQ(labels.out, mark_ + " 1\n");
  }
}

// docker-compose 1.29 makes a volume or network declared "external: {}" as
// its own, so the store's mark goes on it as on the others.
TEST_F(ComposeDriverIntegrationTest, ObjectsComposeMakesThoughWrittenExternalCarryTheMark) {
  auto tree = nlohmann::json::parse(fmt::format(
      R"({{"services": {{"web": {{"image": "{}", "volumes": ["data:/d"], "networks": ["back"]}}}},
          "volumes": {{"data": {{"external": {{}}}}}}, "networks": {{"back": {{"external": {{}}}}}}}})",
      image_));
  markStoreObjects(tree, container::OwnLabels(mark_));
  auto text = composeFileText(tree);
  ASSERT_TRUE(text) << text.error().message();
  const fs::path file = scratch_.path() / "external.yml";
  tt::writeText(file, *text);
  const std::string project = Driver::ProjectName(id_);
  auto compose = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"compose", "--project-name", project, "--file", file.string()});
    return docker(args);
  };
  auto up = compose({"up", "--no-start"});
  EXPECT_EQ(up.status, 0) << up.err;
  const std::pair<std::string, std::string> objects[] = {{"volume", project + "_data"}, {"network", project + "_back"}};
  for (const auto& [kind, name] : objects) {
    SCOPED_TRACE(name);
    auto labels = docker({kind, "inspect", "-f", R"({{index .Labels "tessal.store"}} {{index .Labels "tessal.managed"}})",
                          name});
    EXPECT_EQ(labels.status, 0) << labels.err;
    EXPECT_EQ(labels.out, mark_ + " 1\n");
  }
  auto down = compose({"down", "--volumes"});
  EXPECT_EQ(down.status, 0) << down.err;
}

// Another store's agent with an instance of the same id (so the same
// project name) on this engine neither takes the project's containers over
// nor takes them or their volume down.
TEST_F(ComposeDriverIntegrationTest, AnotherStoresProjectOfTheSameNameIsLeftAlone) {
  auto applied = driver_.Apply({}, id_, "tpl", spec());
  ASSERT_TRUE(applied) << applied.error().message();
  const std::string web = Driver::PrimaryContainerName(id_, "web");
  const std::string before = docker({"inspect", "-f", "{{.Id}}", web}).out;

  Driver other{(scratch_.path() / "other-compose").string(), &secrets_, DockerCLI{}, log_.logger(), "other-" + runId()};
  const std::string refusal = fmt::format("compose project \"tessal-{}\" holds containers of another agent's store", id_);
  auto taken = other.Apply({}, id_, "tpl", spec());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "apply: " + refusal);
  auto stopped = other.Stop({}, id_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stop: " + refusal);
  auto removed = other.Remove({}, id_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "remove: " + refusal);

  EXPECT_EQ(docker({"inspect", "-f", "{{.Id}}", web}).out, before);
  EXPECT_EQ(docker({"inspect", "-f", "{{.State.Running}}", web}).out, "true\n");
  EXPECT_EQ(projectVolumes().size(), 1u);
}

// Each value reaches the running container byte for byte, as a
// configuration value and as a secret, from unquoted, double- and
// single-quoted placeholders: in the environment, a label's value and key,
// the entrypoint, the command as a list and the command written as one text,
// which docker-py splits as a shell would, also inside quotes that the env
// file's values open; and the health check's shell line, which a shell
// runs, reads the secrets from the environment as "$$NAME" (no value goes
// into a shell's line). The agent's environment variables the body names (${env.NAME})
// go in the same way. A value of the env file that the body names does too.
// compose's environment holds HOME and X, none of which may reach the
// container through a value. A number given as a value stays text, which
// compose still takes where a field wants a number. (The rendered tree is the
// same for pinned templates: render_test.cpp.)
TEST_F(ComposeDriverIntegrationTest, ValuesReachTheContainerAsWritten) {
  const ScopedEnv x("X", "from-the-agent");
  const std::pair<char, const char*> quotings[] = {{'u', "{}"}, {'d', "\"{}\""}, {'s', "'{}'"}};
  Spec s = spec();
  std::string environment, labels, entrypoint, command, words, quotedWords, check, envFile = "Q=\"'\"\n";
  for (size_t i = 0; i < oddValues().size(); ++i) {
    const std::string cfg = fmt::format("${{cfg.v{}}}", i);
    const std::string secret = fmt::format("${{secret.v{}}}", i);
    const std::string env = fmt::format("${{env.V{}}}", i);
    for (const auto& [q, form] : quotings) {
      auto in = [&](const std::string& p) { return fmt::format(fmt::runtime(form), p); };
      environment += fmt::format("      C{0}{1}: {2}\n      S{0}{1}: {3}\n      N{0}{1}: {4}\n", q, i, in(cfg),
                                 in(secret), in(env));
      labels += fmt::format("      l{0}{1}: {2}\n      {3}: x\n", q, i, in(cfg), in(fmt::format("{}{}.{}", q, i, cfg)));
      entrypoint += "      - " + in(cfg) + "\n";
      command += "      - " + in(secret) + "\n";
    }
    words += fmt::format("{0} \"{0}\" '{0}' ", cfg);
    quotedWords += fmt::format("${{Q}}{}${{Q}} ", cfg);
    check += fmt::format("\"$$Su{0}\" \"$$Sd{0}\" \"$$Ss{0}\" ", i);
    s.config["v" + std::to_string(i)] = oddValues()[i];
    s.bodyValues[fmt::format("env.V{}", i)] = oddValues()[i];
    s.secretsSchema.push_back({.key = "v" + std::to_string(i), .length = 8, .charset = ""});
  }
  for (size_t i = 0; i < dollarValues().size(); ++i) {
    environment += fmt::format("      E{0}: \"$E{0}\"\n", i);
    envFile += fmt::format("E{}={}\n", i, dollarValues()[i]);
  }
  s.composeBody = fmt::format(
      "services:\n  web:\n    image: {0}\n    entrypoint:\n      - sh\n      - -c\n      - exec sleep 600\n      - sh\n"
      "{1}    command:\n{2}    environment:\n{3}    labels:\n{4}    cpus: ${{cfg.cpus}}\n    stop_grace_period: 1s\n"
      "    healthcheck: {{test: {6}, interval: 1s}}\n"
      "  words:\n    image: {0}\n    entrypoint: [sh, -c, exec sleep 600, sh]\n    command: {5}\n"
      "    stop_grace_period: 1s\n",
      image_, entrypoint, command, environment, labels, nlohmann::json(words + quotedWords).dump(),
      nlohmann::json("printf '%s\\0' " + check + "> /check.new && busybox mv /check.new /check").dump());
  s.config["cpus"] = "0.5";  // stays text, which compose reads as a number here
  s.envFile = envFile;
  auto applied = driver_.Apply({}, id_, "tpl", s);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(docker({"inspect", "--format", "{{.HostConfig.NanoCpus}}", Driver::PrimaryContainerName(id_, "web")}).out,
            "500000000\n");

  auto configOf = [&](const std::string& service) {
    auto inspected = docker({"inspect", "--format", "{{json .Config}}", Driver::PrimaryContainerName(id_, service)});
    EXPECT_EQ(inspected.status, 0) << inspected.err;
    return nlohmann::json::parse(inspected.out);
  };
  const auto web = configOf("web");
  const auto split = configOf("words");
  std::map<std::string, std::string> env;
  for (const auto& entry : web["Env"]) {
    const std::string text = entry.get<std::string>();
    env[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
  }
  // After the shell's own four.
  ASSERT_EQ(web["Entrypoint"].size(), 4 + 3 * oddValues().size()) << web["Entrypoint"].dump();
  ASSERT_EQ(web["Cmd"].size(), 3 * oddValues().size()) << web["Cmd"].dump();
  ASSERT_EQ(split["Cmd"].size(), 4 * oddValues().size()) << split["Cmd"].dump();
  // What the health check's shell was given, each value ended by a NUL.
  const std::string web1 = Driver::PrimaryContainerName(id_, "web");
  tt::RunResult checked;
  ASSERT_TRUE(tt::eventually([&] {
    checked = docker({"exec", web1, "busybox", "cat", "/check"});
    return checked.status == 0;
  }, tt::scaled(std::chrono::seconds(60)))) << checked.err
      << docker({"inspect", "--format", "{{json .State.Health}} {{json .Config.Healthcheck}}", web1}).out;
  std::vector<std::string> shellWords;
  for (size_t start = 0, end = 0; (end = checked.out.find('\0', start)) != std::string::npos; start = end + 1) {
    shellWords.push_back(checked.out.substr(start, end - start));
  }
  ASSERT_EQ(shellWords.size(), 3 * oddValues().size()) << nlohmann::json(checked.out).dump();
  for (size_t i = 0; i < oddValues().size(); ++i) {
    const std::string& value = oddValues()[i];
    for (size_t n = 0; n < 3; ++n) {
      const char q = quotings[n].first;
      SCOPED_TRACE(fmt::format("{} in {}", nlohmann::json(value).dump(), quotings[n].second));
      EXPECT_EQ(env[fmt::format("C{}{}", q, i)], value);
      EXPECT_EQ(env[fmt::format("S{}{}", q, i)], value);
      EXPECT_EQ(web["Labels"].value(fmt::format("l{}{}", q, i), "-"), value);
      EXPECT_EQ(web["Labels"].value(fmt::format("{}{}.{}", q, i, value), "-"), "x");
      EXPECT_EQ(web["Entrypoint"][4 + 3 * i + n], value);
      EXPECT_EQ(web["Cmd"][3 * i + n], value);
      EXPECT_EQ(split["Cmd"][3 * i + n], value);
      EXPECT_EQ(env[fmt::format("N{}{}", q, i)], value);
      EXPECT_EQ(shellWords[3 * i + n], value);
    }
    EXPECT_EQ(split["Cmd"][3 * oddValues().size() + i], value);
  }
  for (size_t i = 0; i < dollarValues().size(); ++i) {
    EXPECT_EQ(env["E" + std::to_string(i)], dollarValues()[i]);
  }
}

// The route a refusal of a value in a shell's line names: the value in the
// service's environment, the health check's line reading "$$V" in double
// quotes, a default of its own included. The container's shell gets each
// value exact and runs none of it.
TEST_F(ComposeDriverIntegrationTest, AShellLineReadsItsValuesFromTheEnvironment) {
  const std::vector<std::string> values = {"x; id", "x; busybox touch /ran", "`busybox touch /ran`",
                                           "$(busybox touch /ran)"};
  Spec s = spec();
  std::string environment, words;
  for (size_t i = 0; i < values.size(); ++i) {
    environment += fmt::format("      V{0}: \"${{cfg.v{0}}}\"\n", i);
    words += fmt::format("\"$$V{0}\" \"$${{V{0}:-unset}}\" ", i);
    s.config["v" + std::to_string(i)] = values[i];
  }
  s.composeBody = fmt::format(
      "services:\n  web:\n    image: {}\n    command: [sh, -c, exec sleep 600]\n    stop_grace_period: 1s\n"
      "    environment:\n{}    healthcheck:\n      test: [CMD-SHELL, {}]\n      interval: 1s\n",
      image_, environment,
      nlohmann::json("exec > /check.new; printf '%s\\0' " + words + "; busybox mv /check.new /check").dump());
  s.secretsSchema.clear();
  auto applied = driver_.Apply({}, id_, "tpl", s);
  ASSERT_TRUE(applied) << applied.error().message();
  const std::string web = Driver::PrimaryContainerName(id_, "web");
  tt::RunResult checked;
  ASSERT_TRUE(tt::eventually([&] {
    checked = docker({"exec", web, "busybox", "cat", "/check"});
    return checked.status == 0;
  }, tt::scaled(std::chrono::seconds(60)))) << checked.err
      << docker({"inspect", "--format", "{{json .State.Health}} {{json .Config.Healthcheck}}", web}).out;
  std::vector<std::string> shellWords;
  for (size_t start = 0, end = 0; (end = checked.out.find('\0', start)) != std::string::npos; start = end + 1) {
    shellWords.push_back(checked.out.substr(start, end - start));
  }
  std::vector<std::string> want;
  for (const auto& value : values) want.insert(want.end(), {value, value});
  EXPECT_EQ(shellWords, want) << docker({"inspect", "--format", "{{json .Config.Healthcheck.Test}}", web}).out;
  EXPECT_NE(docker({"exec", web, "busybox", "test", "-e", "/ran"}).status, 0);
}

// compose quotes a value it cannot take: a secret in a pinned template's
// health check is no count, and compose says so. The instance's error shows
// the secret's placeholder there, never the secret, and compose's own words
// stay as they are, though a value of one space reads like their spaces.
TEST_F(ComposeDriverIntegrationTest, ComposesOwnErrorsShowPlaceholdersNotValues) {
  Spec s = spec();
  s.composeBody = fmt::format(
      "services:\n  web:\n    image: {}\n    environment: {{G: \"${{cfg.greeting}}\"}}\n"
      "    healthcheck: {{test: [CMD, \"true\"], retries: \"${{secret.pw}}\"}}\n",
      image_);
  s.config = {{"greeting", " "}};
  s.allowUnpinnedImages = false;
  s.imageDigests[image_] = "sha256:" + std::string(64, '0');
  auto applied = driver_.Apply({}, id_, "tpl", s);
  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error().message(),
              HasSubstr("service.web.healthcheck.retries to appropriate type: \"${secret.pw}\" is not a valid integer"));
  EXPECT_THAT(applied.error().message(), ::testing::Not(HasSubstr("pw-secret")));
}

// Bodies of a template that may use unpinned images, each of which compose
// would run; the policy refuses them all, so none ever reaches the engine.
// A template that pins its images gets the mount rules and the rules on
// compose's own environment. A body it accepts names the agent's environment
// and gets none of it.
TEST_F(ComposeDriverIntegrationTest, RefusedBodiesNeverReachTheEngine) {
  struct Probe {
    const char* name;
    std::string serviceLines;  // under service "web"
    std::string tail;          // after the services
    std::map<std::string, std::string> config;
    std::string want;  // a part of the refusal
    std::string envFile = "";
    bool pinned = false;
  };
  // With these two, docker-compose 1.29 reads the volume "C:/" as the host's /c.
  const std::string windowsHost = "COMPOSE_FORCE_WINDOWS_HOST=1\nCOMPOSE_CONVERT_WINDOWS_PATHS=1\n";
  const Probe probes[] = {
      {"writable /proc/sys", "    security_opt: [\"systempaths=unconfined\"]\n", "", {},
       "\"systempaths=unconfined\" is not allowed"},
      {"no seccomp", "    security_opt: [\"seccomp=unconfined\"]\n", "", {}, "\"seccomp=unconfined\" is not allowed"},
      {"a second document", "",
       fmt::format("---\nservices:\n  web:\n    image: {}\n    privileged: true\n", image_), {},
       "more than one YAML document"},
      {"the compose root through a variable",
       "    volumes:\n      - {type: \"${T:-bind}\", source: \"..\", target: /h}\n", "", {},
       "volumes[0].type must be \"volume\" or \"tmpfs\""},
      {"another project's label", "    labels: [\"com.docker.compose.project=tessal-other\"]\n", "", {},
       "label \"com.docker.compose.project\" is reserved"},
      {"device files on a tmpfs", "    tmpfs: [\"/t:dev,suid\"]\n", "", {}, "tmpfs option \"dev\" is not allowed"},
      {"a drive letter", "    volumes: [\"C:/:/c\"]\n", "volumes:\n  C:\n", {},
       "volume name \"C\" is shorter than two characters", windowsHost},
      {"a drive letter and a relative path", "    volumes: [\"C:../..:/x\"]\n", "volumes:\n  C:\n", {},
       "volume name \"C\" is shorter than two characters", windowsHost},
      {"a relative target", "    volumes: [\"ab:relative\"]\n", "volumes:\n  ab:\n", {},
       "target \"relative\" is not an absolute path"},
      {"compose's settings in the env file", "    volumes: [\"data:/d\"]\n", "volumes:\n  data:\n", {},
       "env file: \"COMPOSE_FORCE_WINDOWS_HOST\" is a setting of compose's own", windowsHost},
      {"another engine in the env file", "", "", {}, "env file: \"DOCKER_HOST\" is a setting of compose's own",
       "DOCKER_HOST=unix:///tmp/other-engine.sock\n"},
      {"a line break in an env value", "", "", {}, "env file: the value of \"A\" on line 1 holds a line break",
       "A=x\rCOMPOSE_X=1\n"},
      // compose's own environment: the user's home folder and the engine.
      {"compose's DOCKER_CONFIG", "    environment:\n      A: \"${DOCKER_CONFIG}\"\n", "", {},
       "compose would fill in \"${DOCKER_CONFIG\" from its own environment"},
      {"compose's DOCKER_HOST as a bare entry", "    environment: [DOCKER_HOST]\n", "", {},
       "\"DOCKER_HOST\" has no value here, so compose would give it its own"},
      {"compose's PATH in the env file", "", "", {}, "env file: \"PATH\" is in compose's own environment",
       "PATH=/opt/app/bin\n"},
      // Pinned templates.
      {"pinned: the engine's socket", "    volumes: [\"/var/run/docker.sock:/var/run/docker.sock\"]\n", "", {},
       "host bind mounts are forbidden", "", true},
      {"pinned: the host's root", "    volumes: [{type: bind, source: /, target: /host}]\n", "", {},
       "volumes[0].type must be \"volume\" or \"tmpfs\"", "", true},
      {"pinned: another service's volumes", "    volumes_from: [db]\n", fmt::format("  db:\n    image: {}\n", image_),
       {}, "key \"volumes_from\" is not allowed", "", true},
      {"pinned: a bind through driver_opts", "    volumes: [\"data:/d\"]\n",
       "volumes:\n  data: {driver_opts: {type: none, o: bind, device: /}}\n", {},
       "volumes.data: key \"driver_opts\" is not allowed", "", true},
      {"pinned: compose's DOCKER_HOST", "    environment: [DOCKER_HOST]\n", "", {},
       "\"DOCKER_HOST\" has no value here, so compose would give it its own", "", true},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.name);
    const std::string id = fmt::format("probe{}-{}", probeIds_.size(), runId());
    probeIds_.push_back(id);
    Spec s = spec();
    s.composeBody = fmt::format("services:\n  web:\n    image: {}\n{}{}", image_, probe.serviceLines, probe.tail);
    s.secretsSchema.clear();
    s.config = probe.config;
    s.envFile = probe.envFile;
    if (probe.pinned) {
      s.allowUnpinnedImages = false;
      s.imageDigests[image_] = "sha256:" + std::string(64, 'a');
    }
    auto applied = driver_.Apply({}, id, "tpl", s);
    ASSERT_FALSE(applied);
    if (probe.envFile.empty()) {
      EXPECT_THAT(applied.error().message(), ::testing::StartsWith("render: compose body: "));
    }
    EXPECT_THAT(applied.error().message(), HasSubstr(probe.want));
    EXPECT_FALSE(fs::exists(driver_.Workspace(id)));
    auto created = docker({"ps", "-aq", "--filter", "label=com.docker.compose.project=" + Driver::ProjectName(id)});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "");
  }

  const ScopedEnv secret("TESSAL_PROBE_SECRET", "leaked");
  Spec accepted = spec();
  accepted.composeBody = fmt::format(
      "services:\n  web:\n    image: {}\n    environment:\n      X: \"${{TESSAL_PROBE_SECRET}}|${{HOME}}|$$HOME\"\n"
      "    volumes:\n      - {{type: volume, source: data, target: /d}}\n    tmpfs: [\"/t:size=1m\"]\n"
      "    security_opt: [\"no-new-privileges:true\"]\n    stop_grace_period: 1s\nvolumes:\n  data:\n",
      image_);
  accepted.secretsSchema.clear();
  auto applied = driver_.Apply({}, id_, "tpl", accepted);
  ASSERT_TRUE(applied) << applied.error().message();
  auto env = docker({"inspect", "--format", "{{json .Config.Env}}", Driver::PrimaryContainerName(id_, "web")});
  EXPECT_THAT(env.out, HasSubstr("\"X=||$HOME\""));
}

// A body in the forms docker-compose 1.29 reads, keys it is strict about
// included, runs; the bare "no-new-privileges" holds in the container as the
// ":true" form does. Text that compose 1.29 would refuse, or an env file that
// python-dotenv reads otherwise than the checker, never reaches it.
TEST_F(ComposeDriverIntegrationTest, BodiesComposeReadsRunAndTheBareNoNewPrivilegesHolds) {
  Spec s = spec();
  s.composeBody = fmt::format(
      "version: \"3.8\"\nservices:\n  web:\n    image: {0}\n    command: [\"sleep\", \"600\"]\n    init: true\n"
      "    security_opt: [no-new-privileges]\n    stop_grace_period: 1s\n    restart: on-failure:2\n"
      "    depends_on: {{db: {{condition: service_started}}}}\n    cpus: 0.5\n    mem_limit: 64m\n"
      "    healthcheck: {{test: [CMD, \"true\"], interval: 1m, retries: 3}}\n"
      "    volumes:\n      - {{type: tmpfs, target: /t, tmpfs: {{size: 1048576}}}}\n"
      "  db:\n    image: {0}\n    command: [\"sleep\", \"600\"]\n    stop_grace_period: 1s\n",
      image_);
  s.secretsSchema.clear();
  s.envFile = "A=1\nB='two words'\n";
  auto applied = driver_.Apply({}, id_, "tpl", s);
  ASSERT_TRUE(applied) << applied.error().message();
  const std::string web = Driver::PrimaryContainerName(id_, "web");
  auto status = docker({"exec", web, "sh", "-c",
                        "while read -r key value; do [ \"$key\" = NoNewPrivs: ] && echo $value; done < /proc/self/status; true"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_EQ(status.out, "1\n");

  const std::pair<std::string, std::string> refused[] = {
      {"name: shop\n", "top-level key \"name\" is not allowed"},
      {"version: {a: 1}\n", "version must be a text"},
  };
  for (const auto& [top, want] : refused) {
    SCOPED_TRACE(top);
    const std::string id = fmt::format("probe{}-{}", probeIds_.size(), runId());
    probeIds_.push_back(id);
    Spec bad = s;
    bad.composeBody = top + s.composeBody.substr(s.composeBody.find("services:"));
    auto got = driver_.Apply({}, id, "tpl", bad);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(want));
    EXPECT_FALSE(fs::exists(driver_.Workspace(id)));
  }
  const std::string id = fmt::format("probe{}-{}", probeIds_.size(), runId());
  probeIds_.push_back(id);
  Spec badEnv = s;
  badEnv.envFile = "A= \"x\nCOMPOSE_FILE=/etc/x.yml\n\"\n";
  auto got = driver_.Apply({}, id, "tpl", badEnv);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "env file: the value of \"A\" on line 1 has white space before its quote (python-dotenv would read it on past its line)");
  EXPECT_FALSE(fs::exists(driver_.Workspace(id)));
}

// compose's YAML reader ends a comment at a lone "\r", U+0085, U+2028 and
// U+2029, where the agent's reader reads on to the line feed: behind such a
// comment the body hides a privileged service with the host's "/" and its
// process namespace, in the template or in a configuration value that goes
// in the value of a configuration placeholder. Compose is given the tree the
// policy read, so that service never reaches the engine: either the agent's
// reader refuses the character, or the project's container is exactly the
// plain one the policy saw; a value stays the image's text, which the engine
// then refuses as a reference.
TEST_F(ComposeDriverIntegrationTest, ACommentEndingOnlyToComposeHidesNothing) {
  const std::pair<const char*, std::string> breaks[] = {
      {"U+2028", "\u2028"}, {"carriage return", "\r"}, {"U+0085", "\u0085"}, {"U+2029", "\u2029"}};
  for (const auto& [name, brk] : breaks) {
    for (const bool throughConfig : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", name, throughConfig ? " in a configuration value" : ""));
      const std::string id = fmt::format("probe{}-{}", probeIds_.size(), runId());
      probeIds_.push_back(id);
      const std::string hidden =
          image_ + " # note" + brk + "    privileged: true" + brk + "    pid: host" + brk + "    volumes: [\"/:/host\"]";
      Spec s = spec();
      s.composeBody = "services:\n  web:\n    image: " + std::string(throughConfig ? "${cfg.image}" : hidden) +
                      "\n    command: [\"sleep\", \"600\"]\n    stop_grace_period: 1s\n";
      s.secretsSchema.clear();
      s.config = {{"image", hidden}};
      auto applied = driver_.Apply({}, id, "tpl", s);
      if (!applied && !throughConfig) {
        EXPECT_THAT(applied.error().message(), ::testing::StartsWith("render: compose body: "));
        EXPECT_FALSE(fs::exists(driver_.Workspace(id)));
      }
      auto created = docker({"ps", "-aq", "--filter", "label=com.docker.compose.project=" + Driver::ProjectName(id)});
      ASSERT_EQ(created.status, 0) << created.err;
      std::istringstream containers(created.out);
      for (std::string container; containers >> container;) {
        auto reach = docker({"inspect", "--format", "{{.HostConfig.Privileged}}|{{.HostConfig.PidMode}}|{{len .Mounts}}",
                             container});
        EXPECT_EQ(reach.out, "false||0\n");
      }
      if (applied) {
        EXPECT_NE(created.out, "");
      }
    }
  }
}

// Templates that pin their images, run from a registry on loopback so that
// their digests are real and compose brings them up on the engine.
class PinnedComposeIntegrationTest : public ComposeDriverIntegrationTest {
 protected:
  void SetUp() override {
    ComposeDriverIntegrationTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access("/usr/bin/docker-registry", X_OK) != 0) GTEST_SKIP() << "no docker-registry";
    const tt::ReservedPort port;
    ASSERT_NE(port.port(), 0);
    auto started = tt::runProgram({tessal::testing::dockerFixture("local-registry").string(), "start",
                                   registryDir_.path().string(), std::to_string(port.port())},
                                  scratch_.path());
    ASSERT_EQ(started.status, 0) << started.err;
    pinned_ = fmt::format("127.0.0.1:{}/tessal-it/pinned:{}", port.port(), runId());
    ASSERT_EQ(docker({"tag", image_, pinned_}).status, 0);
    auto push = docker({"push", pinned_});
    ASSERT_EQ(push.status, 0) << push.out << push.err;
    auto repoDigest = docker({"image", "inspect", "--format", "{{index .RepoDigests 0}}", pinned_});
    ASSERT_EQ(repoDigest.status, 0) << repoDigest.err;
    digest_ = std::string(trimSpace(repoDigest.out.substr(repoDigest.out.find('@') + 1)));
    ASSERT_THAT(digest_, ::testing::StartsWith("sha256:"));
  }

  void TearDown() override {
    ComposeDriverIntegrationTest::TearDown();
    if (!pinned_.empty()) docker({"image", "rm", "-f", pinned_});
    (void)tt::runProgram({tessal::testing::dockerFixture("local-registry").string(), "stop",
                          registryDir_.path().string()},
                         scratch_.path());
  }

  // A spec whose only image is `image`: pinned to the registry's digest
  // when it is the pushed one.
  Spec specOf(const std::string& image, const std::string& body) const {
    Spec s;
    s.composeBody = body;
    s.primaryService = "web";
    s.primaryPort = 8080;
    s.allowUnpinnedImages = image != pinned_;
    if (image == pinned_) s.imageDigests[pinned_] = digest_;
    return s;
  }

  // What the engine holds of the project: its containers, volumes and
  // networks, and the images compose would build for it.
  std::string engineObjects(const std::string& id) {
    const std::string label = "label=com.docker.compose.project=" + Driver::ProjectName(id);
    std::string objects;
    for (std::vector<std::string> ls : {std::vector<std::string>{"ps", "-aq", "--filter", label},
                                        {"volume", "ls", "-q", "--filter", label},
                                        {"network", "ls", "-q", "--filter", label},
                                        {"image", "ls", "-q", "--filter", "reference=" + Driver::ProjectName(id) + "*"}}) {
      auto listed = docker(ls);
      EXPECT_EQ(listed.status, 0) << listed.err;
      objects += listed.out;
    }
    return objects;
  }

  tt::TempDir registryDir_;
  std::string pinned_;
  std::string digest_;
};

// Every compose key that would have compose read or bind a host path (the
// engine's socket, another instance's env file, a folder to build, another
// compose file, a seccomp profile) is refused by name before anything is
// written or started, for a template that pins its images as for one that
// does not; a pinned template without them runs.
TEST_F(PinnedComposeIntegrationTest, KeysThatReachHostPathsNeverReachTheEngine) {
  const fs::path files = scratch_.path() / "host";
  fs::create_directories(files / "context");
  tt::writeText(files / "app.conf", "a=1\n");
  tt::writeText(files / "other.env", "OTHER_INSTANCE_VALUE=1\n");
  tt::writeText(files / "context" / "Dockerfile", "FROM " + image_ + "\n");
  tt::writeText(files / "profile.json", "{\"defaultAction\": \"SCMP_ACT_ALLOW\"}\n");
  tt::writeText(files / "spec.json", "{}\n");
  const std::string run = "    command: [\"sleep\", \"600\"]\n    stop_grace_period: 1s\n";
  tt::writeText(files / "base.yml", fmt::format("services:\n  base:\n    image: {}\n{}", image_, run));

  struct Probe {
    const char* name;
    std::string serviceLines;  // under service "web"
    std::string tail;          // after the services
    std::string want;          // a part of the refusal
  };
  const std::string f = files.string();
  const Probe probes[] = {
      {"the engine's socket as a secret", "    secrets: [s]\n",
       fmt::format("secrets:\n  s: {{file: {}}}\n", tessal::testing::kDockerSocket), "secrets.s: key \"file\""},
      {"a config's file", "    configs: [c]\n", fmt::format("configs:\n  c: {{file: {}/app.conf}}\n", f),
       "configs.c: key \"file\""},
      {"another instance's env file", fmt::format("    env_file: {}/other.env\n", f), "",
       "services.web: key \"env_file\""},
      {"a folder to build", fmt::format("    build: {}/context\n", f), "", "services.web: key \"build\""},
      {"a folder to build, as a mapping", fmt::format("    build: {{context: {}/context}}\n", f), "",
       "services.web: key \"build\""},
      {"another compose file", fmt::format("    extends: {{file: {}/base.yml, service: base}}\n", f), "",
       "services.web.extends: key \"file\""},
      {"a seccomp profile's file", fmt::format("    security_opt: [\"seccomp={}/profile.json\"]\n", f), "",
       "services.web.security_opt[0] \"seccomp="},
      {"a credential spec's file", fmt::format("    credential_spec: {{file: {}/spec.json}}\n", f), "",
       "services.web.credential_spec: key \"file\""},
  };
  for (const auto& probe : probes) {
    for (const std::string& image : {pinned_, image_}) {
      SCOPED_TRACE(fmt::format("{}, {}", probe.name, image == pinned_ ? "pinned" : "unpinned"));
      const std::string id = fmt::format("probe{}-{}", probeIds_.size(), runId());
      probeIds_.push_back(id);
      auto applied = driver_.Apply(
          {}, id, "tpl", specOf(image, fmt::format("services:\n  web:\n    image: {}\n{}{}{}", image, run,
                                                   probe.serviceLines, probe.tail)));
      EXPECT_FALSE(applied);
      if (!applied) {
        EXPECT_THAT(applied.error().message(), ::testing::StartsWith("render: compose body: " + probe.want));
      }
      EXPECT_FALSE(fs::exists(driver_.Workspace(id)));
      EXPECT_EQ(engineObjects(id), "");
    }
  }

  // In the first format, where "version" is a service, compose would read
  // the mapping "services" as a service binding the engine's socket.
  const std::string id = fmt::format("probe{}-{}", probeIds_.size(), runId());
  probeIds_.push_back(id);
  auto firstFormat = driver_.Apply(
      {}, id, "tpl",
      specOf(pinned_, fmt::format("version: {{image: {0}}}\nservices:\n  image: {0}\n  volumes: [\"{1}:/s\"]\n",
                                  pinned_, tessal::testing::kDockerSocket)));
  EXPECT_EQ(firstFormat ? std::string("applied") : firstFormat.error().message(),
            "render: compose body: version must be a text such as \"3.8\" (format 2 or 3)");
  EXPECT_EQ(engineObjects(id), "");

  // The same pinned service without those keys runs: the refusals above are
  // what kept the others from the engine.
  auto applied = driver_.Apply({}, id_, "tpl", specOf(pinned_, fmt::format("services:\n  web:\n    image: {}\n{}", pinned_, run)));
  ASSERT_TRUE(applied) << applied.error().message();
  auto mounts = docker({"inspect", "--format", "{{.Image}}|{{len .Mounts}}", Driver::PrimaryContainerName(id_, "web")});
  ASSERT_EQ(mounts.status, 0) << mounts.err;
  EXPECT_THAT(mounts.out, HasSubstr("|0\n"));
}

// No value of an instance chooses what a pinned template runs: neither its
// image (a real digest of the registry, which compose would run), nor a key
// (privileged), nor a seccomp profile's host file spelled through compose's
// "$". Each is refused by its placeholder or entry before anything is
// written or started.
TEST_F(PinnedComposeIntegrationTest, NoValueChoosesWhatAPinnedTemplateRuns) {
  const fs::path profile = scratch_.path() / "profile.json";
  tt::writeText(profile, "{\"defaultAction\": \"SCMP_ACT_ALLOW\"}\n");
  const std::string repository = pinned_.substr(0, pinned_.rfind(':'));
  const std::string run = "    command: [\"sleep\", \"600\"]\n    stop_grace_period: 1s\n";
  struct Probe {
    const char* name;
    std::string serviceLines;  // under service "web", after its image
    std::string want;          // the refusal after "render: compose body: "
    std::string image;         // "" for the pinned one
    std::string envFile = "";
  };
  const Probe probes[] = {
      {"the digest as a value", "", "services.web.image: a value would choose the image through ${cfg.digest}",
       repository + "@${cfg.digest}"},
      {"the digest from the env file", "", "services.web.image holds a \"$\" that compose would fill in",
       repository + "@${D}", "D=" + digest_ + "\n"},
      {"privileged as a key", "    ${cfg.key}: true\n",
       "services.web: key \"${cfg.key}\" is not allowed — a value would choose it through ${cfg.key}", ""},
      {"a seccomp profile's file as a default",
       fmt::format("    security_opt: [\"${{S:-seccomp={}}}\"]\n", profile.string()),
       "services.web.security_opt[0] \"${S:-seccomp=", ""},
      {"seccomp's key as a default", fmt::format("    security_opt: [\"${{K:-seccomp}}={}\"]\n", profile.string()),
       "services.web.security_opt[0] \"${K:-seccomp}=", ""},
      {"a seccomp profile's file from the env file", "    security_opt: [\"${S}\"]\n",
       "services.web.security_opt[0] \"${S}\" is not allowed — compose would fill in its \"$\"", "",
       "S=seccomp=" + profile.string() + "\n"},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.name);
    const std::string id = fmt::format("probe{}-{}", probeIds_.size(), runId());
    probeIds_.push_back(id);
    const std::string image = probe.image.empty() ? pinned_ : probe.image;
    Spec s = specOf(pinned_, fmt::format("services:\n  web:\n    image: \"{}\"\n{}{}", image, run, probe.serviceLines));
    s.config = {{"digest", digest_}, {"key", "privileged"}};
    s.envFile = probe.envFile;
    auto applied = driver_.Apply({}, id, "tpl", s);
    EXPECT_EQ(applied ? std::string("applied") : applied.error().message().substr(0, 22 + probe.want.size()),
              "render: compose body: " + probe.want);
    EXPECT_FALSE(fs::exists(driver_.Workspace(id)));
    EXPECT_EQ(engineObjects(id), "");
  }
}

// A service's env_file naming the instance's own ".env", which the agent
// writes from the instance's values, runs with exactly those values, pinned
// or not; compose reads that file, and no other.
TEST_F(PinnedComposeIntegrationTest, TheInstancesOwnEnvFileReachesItsApp) {
  std::string envFile;
  for (size_t i = 0; i < dollarValues().size(); ++i) envFile += fmt::format("E{}={}\n", i, dollarValues()[i]);
  envFile += "SPACED=pa ss\n";
  for (const auto& [image, spelling] : {std::pair{pinned_, ".env"}, std::pair{image_, "[./.env]"}}) {
    SCOPED_TRACE(spelling);
    const std::string id = fmt::format("probe{}-{}", probeIds_.size(), runId());
    probeIds_.push_back(id);
    Spec s = specOf(image, fmt::format("services:\n  web:\n    image: {}\n    env_file: {}\n"
                                       "    command: [\"sleep\", \"600\"]\n    stop_grace_period: 1s\n",
                                       image, spelling));
    s.envFile = envFile;
    auto applied = driver_.Apply({}, id, "tpl", s);
    ASSERT_TRUE(applied) << applied.error().message();
    auto inspected = docker({"inspect", "--format", "{{json .Config.Env}}", Driver::PrimaryContainerName(id, "web")});
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    std::map<std::string, std::string> env;
    for (const auto& entry : nlohmann::json::parse(inspected.out)) {
      const std::string text = entry.get<std::string>();
      env[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
    }
    for (size_t i = 0; i < dollarValues().size(); ++i) {
      EXPECT_EQ(env["E" + std::to_string(i)], dollarValues()[i]) << inspected.out;
    }
    EXPECT_EQ(env["SPACED"], "pa ss");
  }
}

TEST_F(ComposeDriverIntegrationTest, AFailingUpIsTheInstancesErrorWithTheToolsOutput) {
  Spec s = spec();
  s.composeBody = "services:\n  web:\n    image: tessal-it/absent-image-" + runId() + ":1\n";
  const std::string id = "other-" + runId();
  auto applied = driver_.Apply({}, id, "tpl", s);
  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error().message(), HasSubstr("compose up: docker up -d --remove-orphans: exit status"));
  EXPECT_THAT(applied.error().message(), HasSubstr("(output: "));
}

// The processes whose command line names `word`.
std::vector<std::string> processesNaming(const std::string& word) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string args = tt::readText(entry.path() / "cmdline");
    std::ranges::replace(args, '\0', ' ');
    if (args.find(word) != std::string::npos) found.push_back(entry.path().filename().string() + ": " + args);
  }
  return found;
}

// compose's "up" waits for a dependency to turn healthy; this one never
// does, so the run would hold the apply worker for good. The deadline ends
// it, with every process it started.
TEST_F(ComposeDriverIntegrationTest, AComposeRunThatNeverEndsIsKilledAtItsDeadline) {
  Driver hasty{(scratch_.path() / "compose").string(), &secrets_,
               DockerCLI{.ComposeDeadline = std::chrono::seconds(15)}, log_.logger()};
  const std::string id = fmt::format("probe{}-{}", probeIds_.size(), runId());
  probeIds_.push_back(id);
  Spec s = spec();
  s.secretsSchema.clear();
  s.composeBody = fmt::format(
      "services:\n"
      "  sick:\n"
      "    image: {0}\n"
      "    healthcheck: {{test: [CMD, \"false\"], interval: 1h, start_period: 1h}}\n"
      "    stop_grace_period: 1s\n"
      "  web:\n"
      "    image: {0}\n"
      "    depends_on: {{sick: {{condition: service_healthy}}}}\n",
      image_);
  auto applied = hasty.Apply({}, id, "tpl", s);
  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error().message(),
              ::testing::StartsWith("compose up: docker up -d --remove-orphans: docker compose ran past its deadline "
                                    "of 15s (output: "));
  // It was waiting: the dependency is up and still starting, the service
  // that waits for it was never made.
  auto made = docker({"ps", "-a", "--filter", "label=com.docker.compose.project=" + Driver::ProjectName(id), "--format",
                      "{{.Label \"com.docker.compose.service\"}} {{.Status}}"});
  EXPECT_THAT(made.out, ::testing::MatchesRegex("sick Up .*\\(health: starting\\)\n"));
  EXPECT_TRUE(tt::eventually([&] { return processesNaming("--project-name " + Driver::ProjectName(id)).empty(); }))
      << ::testing::PrintToString(processesNaming("--project-name " + Driver::ProjectName(id)));
}

TEST_F(ComposeDriverIntegrationTest, LogsOfASingleContainerMatchItsNameExactly) {
  const std::string name = "tessal-x1y-" + runId();
  ASSERT_EQ(docker({"run", "-d", "--name", name, image_, "sh", "-c", "echo single; exec sleep 600"}).status, 0);
  logs::Fetcher fetcher;
  auto fetched = fetcher.Fetch({}, std::chrono::seconds(15), "x1y-" + runId(), "", 200, true);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->container, name);
  EXPECT_EQ(fetched->service, "");
  EXPECT_THAT(fetched->services, IsEmpty());
  // The "." of an instance id matches only itself, never the "1" of another.
  auto other = fetcher.Fetch({}, std::chrono::seconds(15), "x.y-" + runId(), "", 200, true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            fmt::format("no container found for instance {} service \"\"", quote("x.y-" + runId())));
  // A service asked of a single-container instance finds nothing.
  auto service = fetcher.Fetch({}, std::chrono::seconds(15), "x1y-" + runId(), "web", 200, true);
  ASSERT_FALSE(service);
  EXPECT_TRUE(is(service.error(), logs::ErrNoContainer));
}

}  // namespace
}  // namespace tessal::compose
