// The host-service driver against real peers: programs downloaded over TLS
// from `openssl s_server` on 127.0.0.1 (a throwaway CA trusted only here),
// services run by the launchctl stand-in, property lists read by Python's
// plistlib.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/system/host_files.h"
#include "agent/internal/runtime/system/hostservice_driver.h"
#include "agent/internal/runtime/system/service_info.h"
#include "tests/integration/agent_process.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_certificates.h"

namespace tessal::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessal::testing::AgentProcess;
using tessal::testing::scaled;
using tessal::testing::TestCertificates;
using testsupport::eventually;
using testsupport::readText;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeText;

constexpr const char* kProgram =
    "#!/bin/sh\n"
    "echo \"ollama $* [$GREETING]\"\n"
    "exec sleep 300\n";

std::string sha256Of(const fs::path& file) {
  auto digest = fileSHA256(file.string());
  return digest ? *digest : "";
}

class HostServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(served);
    ASSERT_EQ(certs.problem, "");
    // s_server -WWW serves the files of its working folder.
    tls.emplace("/bin/sh",
                std::vector<std::string>{"-c", "cd \"$0\" && exec openssl s_server -accept 127.0.0.1:0 -cert \"$1\" "
                                               "-key \"$2\" -WWW 1>&2",
                                         served.string(), certs.cert, certs.key},
                AgentProcess::Env{});
    auto accept = tls->waitForLine("ACCEPT", scaled(20s));
    ASSERT_TRUE(accept) << tls->stderrText();
    hostPort = accept->substr(accept->find("127.0.0.1:"));

    ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
    ::setenv("TESSAL_ALLOWED_DOWNLOAD_HOSTS", hostPort.c_str(), 1);
    ::setenv("TESSAL_LAUNCHCTL", TESSAL_LAUNCHCTL_STANDIN, 1);
    ::setenv("TESSAL_LAUNCHCTL_STATE_DIR", (dir.path() / "launchd").c_str(), 1);
    ::setenv("TESSAL_HOST_BASE_DIR", (dir.path() / "host").c_str(), 1);
    ::setenv("TESSAL_LAUNCHAGENTS_DIR", (dir.path() / "LaunchAgents").c_str(), 1);
    ::setenv("TESSAL_HOST_LOG_DIR", (dir.path() / "Logs").c_str(), 1);
    driver = Driver::New(logging::New("error"));
  }

  void TearDown() override {
    // Boots out whatever a failed test left running.
    if (driver) driver->GarbageCollect({}, {});
    for (const char* name : {"SSL_CERT_FILE", "TESSAL_ALLOWED_DOWNLOAD_HOSTS", "TESSAL_LAUNCHCTL",
                             "TESSAL_LAUNCHCTL_STATE_DIR", "TESSAL_HOST_BASE_DIR", "TESSAL_LAUNCHAGENTS_DIR",
                             "TESSAL_HOST_LOG_DIR"}) {
      ::unsetenv(name);
    }
  }

  Spec spec(const std::string& file, const std::string& digest, const std::string& archive) {
    Spec s;
    s.hostService = HostServiceSpec{.binary = "ollama",
                                    .binaryUrl = "https://" + hostPort + "/" + file,
                                    .binaryDigest = "sha256:" + digest,
                                    .archive = archive,
                                    .args = {"serve", "a<b&c"},
                                    .env = {{"GREETING", "hello & bye"}}};
    return s;
  }

  // The stand-in's view of the service.
  testsupport::RunResult launchctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TESSAL_LAUNCHCTL_STANDIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, dir.path());
  }
  int programPid(const std::string& label) {
    auto printed = launchctl({"print", "gui/" + std::to_string(::getuid()) + "/" + label});
    auto at = printed.out.find("pid = ");
    return at == std::string::npos ? 0 : std::atoi(printed.out.c_str() + at + 6);
  }

  // The program, alone in the served archive "ollama.tgz".
  void packProgram() {
    fs::create_directories(dir.path() / "pack");
    writeText(dir.path() / "pack" / "ollama", kProgram);
    fs::permissions(dir.path() / "pack" / "ollama", fs::perms(0755));
    auto packed = runProgram({"tar", "-czf", (served / "ollama.tgz").string(), "-C", (dir.path() / "pack").string(),
                              "ollama"},
                             dir.path());
    ASSERT_EQ(packed.status, 0) << packed.err;
  }

  // The built agent in a home of its own, with its local API up; a
  // configuration file holding configText, unless that is empty.
  void startAgent(const std::string& configText = "") {
    const char* bin = std::getenv("TESSAL_AGENT_BIN");
    ASSERT_NE(bin, nullptr);
    const fs::path home = dir.path() / "home";
    const fs::path data = home / "Library/Application Support/tessal";
    fs::create_directories(data);
    if (!configText.empty()) writeText(data / "agent.yml", configText);
    agentSocket = (data / "agent-v2.sock").string();
    agent.emplace(bin, std::vector<std::string>{"--reconcile-interval", "1s"},
                  AgentProcess::Env{{"HOME", home.string()},
                                    {"TESSAL_CREDENTIALS_DIR", (dir.path() / "credentials").string()},
                                    {"TESSAL_LOG_LEVEL", std::nullopt},
                                    {"DOCKER_HOST_SOCKET", std::nullopt}});
    ASSERT_TRUE(agent->started());
    ASSERT_TRUE(agent->waitForLine("ipc listening", scaled(20s))) << agent->stderrText();
  }
  testsupport::RunResult curl(const std::string& method, const std::string& path, const std::string& body = "") {
    return runProgram({"curl", "-sS", "--max-time", "10", "--unix-socket", agentSocket, "-X", method, "-d", body,
                       "http://agent" + path},
                      dir.path());
  }
  // Creates the system instance llm through the agent's local API and waits
  // until its program has written its first line.
  void createAndAwaitRunning(const nlohmann::json& hostService) {
    auto created = curl("POST", "/v1/admin/instances",
                        nlohmann::json{{"id", "llm"},
                                       {"template_id", "ollama"},
                                       {"runtime", "system"},
                                       {"config", {{"host_service", hostService}}}}
                            .dump());
    ASSERT_EQ(created.status, 0) << created.err;
    ASSERT_NE(created.out.find("\"ok\":true"), std::string::npos) << created.out;
    const fs::path out = dir.path() / "Logs" / "tessalapp.hostsvc.llm.out.log";
    auto deadline = std::chrono::steady_clock::now() + scaled(60s);
    while (readText(out).find("ollama serve") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      (void)agent->waitForLine("\n", 100ms);
    }
    ASSERT_NE(readText(out).find("ollama serve"), std::string::npos) << agent->stderrText();
  }

  TempDir dir;
  fs::path served = dir.path() / "www";
  TestCertificates certs{dir.path(), "IP:127.0.0.1"};
  std::optional<AgentProcess> tls;
  std::string hostPort;
  std::unique_ptr<Driver> driver;
  std::optional<AgentProcess> agent;
  std::string agentSocket;
};

// Whether a shared library whose file name starts with prefix is mapped into
// the process.
bool mapsLibrary(pid_t pid, const std::string& prefix) {
  return readText("/proc/" + std::to_string(pid) + "/maps").find("/" + prefix) != std::string::npos;
}

TEST_F(HostServiceTest, ArchiveServiceRunsThroughTheStandInUntilBootout) {
  packProgram();
  if (HasFatalFailure()) return;
  const std::string digest = sha256Of(served / "ollama.tgz");
  const std::string label = "tessalapp.hostsvc.svc-1";

  auto applied = driver->Apply({}, "svc/1", spec("ollama.tgz", digest, "tgz"));
  ASSERT_TRUE(applied) << applied.error().message();
  const fs::path program = dir.path() / "host" / "bin" / ("ollama-" + digest.substr(0, 16)) / "ollama";
  EXPECT_TRUE(isExecutable(program.string()));
  EXPECT_FALSE(fs::exists(dir.path() / "host" / "bin" / ("." + digest.substr(0, 16) + ".tgz")));

  // The program runs with its arguments and environment, output in the log
  // (a line per start: bootstrap starts it, "kickstart -k" once more).
  const fs::path out = dir.path() / "Logs" / (label + ".out.log");
  const std::string want = "ollama serve a<b&c [hello & bye]\n";
  ASSERT_TRUE(eventually([&] { return readText(out).ends_with(want); }, 20s, 50ms)) << readText(out);
  EXPECT_EQ(driver->State({}, label), "active");
  auto listed = ListCustomServices({}, Launchctl::fromEnvironment());
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ::testing::ElementsAre(ServiceInfo{.name = label, .activeState = "active"}));

  // The property list as plistlib reads it.
  const fs::path plist = dir.path() / "LaunchAgents" / (label + ".plist");
  auto parsed = runProgram({"python3", "-c",
                            "import json, plistlib, sys; print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))",
                            plist.string()},
                           dir.path());
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  auto doc = nlohmann::json::parse(parsed.out);
  EXPECT_EQ(doc["Label"], label);
  EXPECT_EQ(doc["ProgramArguments"], nlohmann::json({program.string(), "serve", "a<b&c"}));
  EXPECT_EQ(doc["EnvironmentVariables"], nlohmann::json({{"GREETING", "hello & bye"}}));
  EXPECT_EQ(doc["RunAtLoad"], true);
  EXPECT_EQ(doc["KeepAlive"], true);
  EXPECT_EQ(doc["StandardErrorPath"], (dir.path() / "Logs" / (label + ".err.log")).string());

  // Applying again leaves the running program alone.
  const int pid = programPid(label);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(driver->Apply({}, "svc/1", spec("ollama.tgz", digest, "tgz")).has_value());
  EXPECT_EQ(programPid(label), pid);

  ASSERT_TRUE(driver->Remove({}, "svc/1", {}).has_value());
  EXPECT_EQ(driver->State({}, label), "");
  EXPECT_NE(::kill(pid, 0), 0) << "the program outlived bootout";
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_TRUE(isExecutable(program.string()));
}

TEST_F(HostServiceTest, TamperedDownloadLeavesNoFileAndRunsNothing) {
  writeText(served / "ollama", kProgram);
  writeText(dir.path() / "expected", std::string(kProgram) + "# the build that was signed off\n");
  const std::string expected = sha256Of(dir.path() / "expected");

  auto applied = driver->Apply({}, "svc-2", spec("ollama", expected, ""));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "ensure binary: download https://" + hostPort +
                                           "/ollama: sha256 mismatch (got " + sha256Of(served / "ollama") +
                                           ", want " + expected + ")");
  EXPECT_FALSE(fs::exists(dir.path() / "host" / "bin" / "ollama"));
  EXPECT_FALSE(fs::exists(dir.path() / "host" / "bin" / "ollama.tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / "LaunchAgents" / "tessalapp.hostsvc.svc-2.plist"));
  auto listed = launchctl({"list"});
  EXPECT_EQ(listed.out.find("tessalapp.hostsvc.svc-2"), std::string::npos) << listed.out;

  // The same download with the digest of what is served goes through.
  ASSERT_TRUE(driver->Apply({}, "svc-2", spec("ollama", sha256Of(served / "ollama"), "")).has_value());
  EXPECT_EQ(readText(dir.path() / "host" / "bin" / "ollama"), kProgram);
  ASSERT_TRUE(driver->Remove({}, "svc-2", {}).has_value());
}

// The whole path: an instance created over the agent's local API is applied
// by the reconciler, runs under the stand-in, is listed, and stops when the
// instance is stopped. The agent needs a Docker Engine for its passes.
TEST_F(HostServiceTest, AgentRunsASystemInstanceThroughTheStandIn) {
  writeText(served / "ollama", kProgram);
  // No proxy: its folders and ports would be the machine's own.
  startAgent("ingress:\n  disabled: true\n");
  if (HasFatalFailure()) return;
  createAndAwaitRunning({{"binary", "ollama"},
                         {"binary_url", "https://" + hostPort + "/ollama"},
                         {"binary_digest", "sha256:" + sha256Of(served / "ollama")},
                         {"args", {"serve"}}});
  if (HasFatalFailure()) return;
  const std::string label = "tessalapp.hostsvc.llm";
  // The instance counts as running once its service is started; the list
  // reads the service's state from the launchctl stand-in, which may lag it.
  const std::string active = "{\"name\":\"" + label + "\",\"active_state\":\"active\"}";
  EXPECT_TRUE(eventually([&] { return curl("GET", "/v1/admin/systemd-services").out.find(active) != std::string::npos; },
                         20s, 100ms))
      << curl("GET", "/v1/admin/systemd-services").out;

  ASSERT_EQ(curl("POST", "/v1/admin/instances/llm/state", R"({"state":"stopped"})").status, 0);
  auto deadline = std::chrono::steady_clock::now() + scaled(60s);
  const fs::path plist = dir.path() / "LaunchAgents" / (label + ".plist");
  while ((fs::exists(plist) || driver->State({}, label) != "") && std::chrono::steady_clock::now() < deadline) {
    (void)agent->waitForLine("\n", 200ms);
  }
  EXPECT_EQ(driver->State({}, label), "");
  EXPECT_FALSE(fs::exists(plist));

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->waitExit(scaled(15s)), 0);
}

// The agent loads libarchive only when it first needs it, and an archive
// service then unpacks and runs as with the library loaded at start.
TEST_F(HostServiceTest, AgentLoadsLibarchiveOnlyToUnpackAnArchiveService) {
  packProgram();
  if (HasFatalFailure()) return;
  // Without ingress nothing else of the agent reads or writes an archive.
  startAgent("ingress:\n  disabled: true\n");
  if (HasFatalFailure()) return;
  EXPECT_FALSE(mapsLibrary(agent->pid(), "libarchive.so"));

  createAndAwaitRunning({{"binary", "ollama"},
                         {"binary_url", "https://" + hostPort + "/ollama.tgz"},
                         {"binary_digest", "sha256:" + sha256Of(served / "ollama.tgz")},
                         {"archive", "tgz"},
                         {"args", {"serve"}}});
  if (HasFatalFailure()) return;
  EXPECT_TRUE(mapsLibrary(agent->pid(), "libarchive.so"));

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->waitExit(scaled(15s)), 0);
}

}  // namespace
}  // namespace tessal::system
