// The driver's own decisions, with the docker tool replaced by a stand-in
// that fails, hangs or prints garbage on demand. The driver against the real
// tool and engine is tests/integration/compose_driver_test.cpp.
#include "agent/internal/runtime/compose/driver.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "agent/internal/runtime/container/test_support.h"
#include "tests/integration/source_dir.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/program_runner.h"

namespace tessal::compose {
namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tessal::app::testing::ScopedEnv;

// What the driver writes for simpleSpec's body: with the managed label on
// every object, and no store mark, since the driver has none.
constexpr const char* kSimpleFile =
    R"({"networks":{"default":{"labels":{"tessal.managed":"1"}}},)"
    R"("services":{"web":{"image":"busybox","labels":{"tessal.managed":"1"}}}})" "\n";

// allowUnpinnedImages lets "busybox" pass without a digest; "A=1" is written as "A='1'", which the
// tests compare ".env" against.
Spec simpleSpec() {
  Spec spec;
  spec.composeBody = "services:\n  web:\n    image: busybox\n";
  spec.primaryService = "web";
  spec.primaryPort = 80;
  spec.allowUnpinnedImages = true;
  spec.envFile = "A=1\n";
  return spec;
}

// Each test gets its own temp folder, whose "compose" subfolder is the driver root, plus a log and
// a reporter it can inspect.
class ComposeDriverTest : public ::testing::Test {
 protected:
  // The written files are compared whole, which the suite's run label would
  // change.
  static void SetUpTestSuite() {
    ::setenv("TESSAL_MIN_FREE_DISK_BYTES", "1", 1);
    ::unsetenv("TESSAL_TEST_RUN");
  }

  // The stand-in in the given mode (FAKE_DOCKER_ONLY and _OTHERS as
  // `only` and `others`), written into a wrapper: compose commands run with
  // nothing of the test's environment.
  std::unique_ptr<Driver> driver(const std::string& mode, const std::string& only = "",
                                 const std::string& others = "") {
    // Mode and filters are in the wrapper's name, so two drivers built in one test each keep their
    // own script.
    const fs::path wrapper = dir_.path() / ("docker-" + mode + only + others);
    // exec replaces the shell with the fake tool, so the process killed on stop is the tool
    // itself.
    tt::writeText(wrapper, "#!/bin/sh\nFAKE_DOCKER_MODE='" + mode + "' FAKE_DOCKER_ONLY='" + only +
                               "' FAKE_DOCKER_OTHERS='" + others + "' exec '" +
                               fs::absolute(tessal::testing::dockerFixture("fake-docker")).string() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    // Null secrets make Remove skip dropping template secrets.
    auto d = std::make_unique<Driver>((dir_.path() / "compose").string(), nullptr, DockerCLI{.Bin = wrapper.string()},
                                      log_.logger());
    d->SetProgress(&reports_);
    return d;
  }
  std::string workspaceFile(const char* name) const { return (dir_.path() / "compose" / "i1" / name).string(); }

  tt::TempDir dir_;
  container::testing::MemoryLog log_;
  container::testing::RecordingReporter reports_;
};

// In mode "fail" every docker command exits with status 3, so "up" fails after both files are
// written.
TEST_F(ComposeDriverTest, FailedUpKeepsTheFilesAndTheNextApplyIsNoChange) {
  auto d = driver("fail");
  auto first = d->Apply({}, "i1", "t", simpleSpec());
  ASSERT_FALSE(first);
  const std::string ws = d->Workspace("i1");
  // The fake tool echoes its arguments, which shows the project name, file and env file passed to
  // compose once both files exist.
  EXPECT_EQ(first.error().message(),
            "compose up: docker up -d --remove-orphans: exit status 3 (output: fake docker failed: compose "
            "--project-name tessal-i1 --file " + ws + "/docker-compose.yml --env-file " + ws +
                "/.env up -d --remove-orphans)");
  EXPECT_EQ(tt::readText(workspaceFile("docker-compose.yml")), kSimpleFile);
  EXPECT_EQ(tt::readText(workspaceFile(".env")), "A='1'\n");
  struct stat st {};
  ASSERT_EQ(::stat(workspaceFile("docker-compose.yml").c_str(), &st), 0);
  // 0027 covers group write and all of others' bits; 0640 leaves them clear.
  EXPECT_EQ(st.st_mode & 0027, 0u);
  EXPECT_THAT(reports_.reports(), ElementsAre(container::testing::Report{"i1", "starting", -1}));

  // "up" is tried again on the next apply, which counts as no change.
  auto again = d->Apply({}, "i1", "t", simpleSpec());
  // The second apply fails at "up" again; the second report shows it got that far instead of being
  // refused earlier.
  ASSERT_FALSE(again);
  EXPECT_EQ(reports_.reports().size(), 2u);
  auto listed = d->List({});
  ASSERT_TRUE(listed);
  // Listing goes by the compose file on disk, so i1 appears even though it never came up.
  EXPECT_THAT(*listed, ElementsAre("i1"));
}

TEST_F(ComposeDriverTest, ARefusalLeavesTheWorkspaceAsItWas) {
  auto d = driver("fail");
  (void)d->Apply({}, "i1", "t", simpleSpec());
  struct Row {
    const char* name;
    std::function<void(Spec&)> change;
    std::string want;
  };
  const Row rows[] = {
      {"body", [](Spec& s) { s.composeBody += "    privileged: true\n"; },
       "render: compose body: services.web: key \"privileged\" is not allowed — it defeats the container's confinement"},
      {"env file", [](Spec& s) { s.envFile = "B=2\nCOMPOSE_CONVERT_WINDOWS_PATHS=1\n"; },
       "env file: \"COMPOSE_CONVERT_WINDOWS_PATHS\" is a setting of compose's own (COMPOSE_*, DOCKER_*)"},
      // 600 KB written for each of eight copies of a 100 KB text.
      {"written file", [](Spec& s) {
         // Each "\x01" is written as a six-character JSON escape, so one copy is 600000 bytes; the
         // anchor plus seven aliases make eight copies, 4800000 bytes, over the 4194304 limit.
         std::string escapes;
         for (int i = 0; i < 100000; ++i) escapes += "\\x01";
         s.composeBody += "x-tessal-data: [&a \"" + escapes + "\", *a, *a, *a, *a, *a, *a, *a]\n";
       },
       "render: compose file: larger than 4194304 bytes when written"},
      {"written key", [](Spec& s) { s.composeBody += "    environment:\n      " + std::string(1023, 'A') + ": x\n"; },
       "render: compose file: a key of services.web.environment takes 1025 characters when written, more than the "
       "1024 YAML readers take"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Spec bad = simpleSpec();
    // With the working_dir line and B=2, writing would change both files, so any change on disk
    // would show that a refused apply wrote.
    bad.composeBody += "    working_dir: /changed\n";
    bad.envFile = "B=2\n";
    row.change(bad);
    auto got = d->Apply({}, "i1", "t", bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.want);
    EXPECT_EQ(tt::readText(workspaceFile("docker-compose.yml")), kSimpleFile);
    EXPECT_EQ(tt::readText(workspaceFile(".env")), "A='1'\n");
  }
  // No temporary file of an atomic write may be left beside the real ones.
  for (const auto& entry : fs::directory_iterator(dir_.path() / "compose" / "i1")) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

// In a named test run every object of the project carries the run's name,
// as the container driver's objects do, so the suite's machine-state check
// tells what its tests left from what another run still uses.
TEST_F(ComposeDriverTest, ObjectsOfANamedTestRunCarryItsName) {
  // Set before the driver is built, since the run name is read in the constructor.
  ScopedEnv run("TESSAL_TEST_RUN", "run-7");
  auto d = driver("fail");
  // "up" fails, but the files are written first, so their labels can be checked.
  ASSERT_FALSE(d->Apply({}, "i1", "t", simpleSpec()));
  EXPECT_EQ(tt::readText(workspaceFile("docker-compose.yml")),
            R"({"networks":{"default":{"labels":{"tessal.managed":"1","tessal.test.run":"run-7"}}},)"
            R"("services":{"web":{"image":"busybox","labels":{"tessal.managed":"1","tessal.test.run":"run-7"}}}})"
            "\n");
}

TEST_F(ComposeDriverTest, AHangingUpEndsWithTheCallersStop) {
  // The compose commands hang while the other docker commands are set to fail, so the apply blocks
  // only at "up".
  auto d = driver("hang", "compose", "fail");
  std::stop_source stop;
  std::jthread stopper([&] {
    // Stop once the project is being brought up.
    for (int i = 0; i < 5000 && reports_.reports().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto got = d->Apply(stop.get_token(), "i1", "t", simpleSpec());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("compose up: docker up -d --remove-orphans: signal: killed"));
  // Without the stop, "up" would never return, so ending well inside 60 seconds shows the child
  // was killed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST_F(ComposeDriverTest, StatusAndTearDownsReportTheToolsFailures) {
  auto failing = driver("fail");
  auto status = failing->Status({}, "i1");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "docker ps for i1: exit status 3");
  auto stopped = failing->Stop({}, "i1");
  ASSERT_FALSE(stopped);
  // Stop's container listing is the same `docker ps` call as Status, so it fails with the same
  // message under a "stop" prefix.
  EXPECT_EQ(stopped.error().message(), "stop: docker ps for i1: exit status 3");
  // Removal forces its way on: the workspace goes whatever docker says.
  (void)failing->Apply({}, "i1", "t", simpleSpec());
  auto removed = failing->Remove({}, "i1");
  // Remove goes on past the failed listing, "down" and forced removal, and deletes the workspace
  // anyway.
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(failing->Workspace("i1")));
  EXPECT_TRUE(log_.has({"compose down by project failed; forcing removal by label", "exit status 3"}));

  auto garbled = driver("garbage");
  status = garbled->Status({}, "i1");
  ASSERT_TRUE(status);
  // Output that cannot be parsed is no error, only an empty list.
  EXPECT_THAT(*status, IsEmpty());
}

TEST_F(ComposeDriverTest, InstanceIdsArePlainNames) {
  auto d = driver("fail");
  struct Row {
    std::string id;
    bool valid;
  };
  // 63 characters pass and 64 fail; upper case, a leading dash, a slash, an underscore and ".."
  // are refused, a leading digit is allowed, and "caddy" is refused though otherwise plain.
  const Row rows[] = {{"a", true},           {std::string(63, 'a'), true}, {std::string(64, 'a'), false},
                      {"Abc", false},        {"-a", false},                {"a/../b", false},
                      {"a_b", false},        {"9-x", true},                 {"..", false},
                      {"caddy", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    auto applied = d->Apply({}, row.id, "t", simpleSpec());
    // Removing after each valid apply keeps one row's workspace from showing up in the next.
    auto removed = d->Remove({}, row.id);
    if (row.valid) {
      // The fake tool fails the "up"; the id itself was accepted.
      EXPECT_THAT(applied.error().message(), HasSubstr("compose up"));
      EXPECT_TRUE(removed);
    } else {
      EXPECT_THAT(applied.error().message(), StartsWith("apply: invalid instance id " + quote(row.id) + ": "));
      EXPECT_THAT(removed.error().message(), StartsWith("remove: invalid instance id " + quote(row.id) + ": "));
    }
  }
  // The empty id is caught before Validate, so its message has no id in quotes.
  EXPECT_EQ(d->Apply({}, "", "t", simpleSpec()).error().message(), "apply: instance id required");
  Spec noPort = simpleSpec();
  noPort.primaryPort = 0;
  EXPECT_EQ(d->Apply({}, "i1", "t", noPort).error().message(), "apply: primary_service and primary_port required");
}

TEST_F(ComposeDriverTest, ListsOnlyWorkspacesWithAComposeFile) {
  auto d = driver("fail");
  auto none = d->List({});
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  // An empty folder, a plain file and two folders with compose files; only the last two count.
  fs::create_directories(dir_.path() / "compose" / "empty");
  fs::create_directories(dir_.path() / "compose" / "b");
  fs::create_directories(dir_.path() / "compose" / "a");
  tt::writeText(dir_.path() / "compose" / "b" / "docker-compose.yml", "x");
  tt::writeText(dir_.path() / "compose" / "a" / "docker-compose.yml", "x");
  tt::writeText(dir_.path() / "compose" / "file", "x");
  auto listed = d->List({});
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ElementsAre("a", "b"));
}

TEST(DockerCLITest, HostAndConfigFolderOverrideTheAgentsEnvironment) {
  ::setenv("DOCKER_HOST", "unix:///agent.sock", 1);
  ::setenv("DOCKER_CONFIG", "/agent-config", 1);
  // With /bin/sh as the tool, the child prints the two values it was given.
  const std::vector<std::string> echo{"-c", "echo \"$DOCKER_HOST $DOCKER_CONFIG\""};
  // No Host or ConfigDir: the child inherits the agent's values.
  auto inherited = DockerCLI{.Bin = "/bin/sh"}.run({}, echo, DockerCLI::Capture::Stdout);
  EXPECT_EQ(inherited.output, "unix:///agent.sock /agent-config\n");
  auto set = DockerCLI{.Bin = "/bin/sh", .Host = "unix:///vm.sock", .ConfigDir = "/cfg"}.run(
      {}, echo, DockerCLI::Capture::Stdout);
  EXPECT_EQ(set.output, "unix:///vm.sock /cfg\n");
  ::unsetenv("DOCKER_HOST");
  ::unsetenv("DOCKER_CONFIG");
  // A tool not found on the search path is reported as an exec failure, not as an exit status.
  auto missing = DockerCLI{.Bin = "no-such-docker-tool"}.run({}, {"ps"}, DockerCLI::Capture::Stdout);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(), R"(exec: "no-such-docker-tool": executable file not found in $PATH)");
}

// compose fills in a file's variables from its environment: it gets the
// Docker settings and the search path, and nothing else of the agent's.
TEST(DockerCLITest, ComposeRunsWithOnlyTheDockerSettingsAndPath) {
  struct Row {
    const char* name;
    DockerCLI docker;
    const char* agentHost;    // the agent's DOCKER_HOST; nullptr: unset
    const char* agentConfig;  // the agent's DOCKER_CONFIG
    std::vector<std::string> want;  // the child's environment, sorted
  };
  const Row rows[] = {
      {"given host and folder", {.Host = "unix:///vm.sock", .ConfigDir = "/cfg"}, "unix:///agent.sock", "/agent-config",
       {"DOCKER_CONFIG=/cfg", "DOCKER_HOST=unix:///vm.sock", "PATH=/usr/bin:/bin"}},
      {"the agent's own settings", {}, "unix:///agent.sock", "/agent-config",
       {"DOCKER_CONFIG=/agent-config", "DOCKER_HOST=unix:///agent.sock", "PATH=/usr/bin:/bin"}},
      {"defaults", {}, nullptr, nullptr,
       {"DOCKER_CONFIG=/home/agent/.docker", "DOCKER_HOST=unix:///var/run/docker.sock", "PATH=/usr/bin:/bin"}},
  };
  tt::TempDir dir;
  const fs::path printEnv = dir.path() / "print-env";
  // The compose arguments are ignored; the script only prints its environment.
  tt::writeText(printEnv, "#!/usr/bin/env bash\nexec env\n");
  fs::permissions(printEnv, fs::perms::owner_all);
  const ScopedEnv home("HOME", "/home/agent");
  const ScopedEnv path("PATH", "/usr/bin:/bin");
  // Set to confirm that a variable outside the Docker settings and PATH never reaches compose.
  const ScopedEnv secret("AGENT_SECRET", "s3cret");
  for (auto row : rows) {
    SCOPED_TRACE(row.name);
    // A null value leaves the variable unset, which gives the "defaults" row.
    const ScopedEnv host("DOCKER_HOST", row.agentHost);
    const ScopedEnv config("DOCKER_CONFIG", row.agentConfig);
    row.docker.Bin = printEnv.string();
    auto ran = row.docker.compose({}, {"up"}, DockerCLI::Capture::Stdout);
    ASSERT_TRUE(ran.status) << ran.status.error().message();
    std::vector<std::string> lines;
    std::istringstream in(ran.output);
    for (std::string line; std::getline(in, line);) {
      // bash adds its own few on start.
      if (!line.starts_with("PWD=") && !line.starts_with("SHLVL=") && !line.starts_with("_=")) lines.push_back(line);
    }
    std::ranges::sort(lines);
    EXPECT_EQ(lines, row.want);
  }
}

// Every name in compose's environment, as the real docker tool hands it to a
// compose plugin that is a shell script running Python (Debian's
// docker-compose), is one the agent keeps from apps (composeEnvironmentHolds).
TEST(DockerCLITest, EveryNameOfComposesOwnEnvironmentIsKeptFromApps) {
  // Needs the real docker tool, so it is skipped on machines without one.
  if (!fs::exists("/usr/bin/docker")) GTEST_SKIP() << "no docker tool";
  tt::TempDir config;
  const fs::path plugin = config.path() / "cli-plugins" / "docker-compose";
  fs::create_directories(plugin.parent_path());
  // The docker tool first asks a plugin for its metadata; any other call prints the names in
  // Python's environment.
  tt::writeText(plugin,
                "#!/usr/bin/env bash\n"
                "if [ \"${1:-}\" = docker-cli-plugin-metadata ]; then\n"
                "  echo '{\"SchemaVersion\":\"0.1.0\",\"Vendor\":\"Tessal\",\"Version\":\"1\",\"ShortDescription\":\"env\"}'\n"
                "  exit 0\n"
                "fi\n"
                "/usr/bin/python3 -c 'import os; print(\"\\n\".join(os.environ))'\n");
  fs::permissions(plugin, fs::perms::owner_all);
  // ConfigDir points the docker tool at the folder holding this plugin, so "compose" runs the
  // script.
  auto ran = DockerCLI{.ConfigDir = config.path().string()}.compose({}, {"config"}, DockerCLI::Capture::Stdout);
  ASSERT_TRUE(ran.status) << ran.status.error().message() << "\n" << ran.output;
  std::vector<std::string> names;
  std::istringstream in(ran.output);
  for (std::string name; std::getline(in, name);) names.push_back(name);
  EXPECT_THAT(names, ::testing::Contains("PATH"));
  // Every name the tool hands the plugin must be one composeEnvironmentHolds accepts.
  for (const auto& name : names) EXPECT_TRUE(composeEnvironmentHolds(name)) << name;
}

}  // namespace
}  // namespace tessal::compose
