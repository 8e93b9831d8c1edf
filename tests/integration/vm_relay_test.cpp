// TessalVM as the app runs it, on the host-passthrough backend: its Docker
// relay in front of the real engine (ping, the docker CLI, a large image
// export byte for byte), the guest's DHCP lease, SIGTERM, and a guest that
// stops by itself (a test-owned engine socket that goes away).

#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/engine_access.h"
#include "macapp/Sources/TessalVM/test_guest.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/docker_names.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"
#include "tests/support/refused_engine.h"

namespace tessal::vm {
namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using ::testing::HasSubstr;
using tessal::testing::AgentProcess;
using tessal::testing::scaled;

constexpr const char* kEngine = tessal::testing::kDockerSocket;
constexpr auto kStart = std::chrono::seconds(30);

const std::string kOtherLease = "{\n\tname=other\n\tip_address=192.168.64.7\n\thw_address=1,aa:bb:cc:dd:ee:ff\n}\n";
const std::string kStaleLease = "{\n\tname=old\n\tip_address=192.168.64.2\n\thw_address=1,e2:8b:37:71:13:43\n}\n";

class VmRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tt::writeText(kernel(), "kernel");
    relay_ = (dir_.path() / "docker.sock").string();
  }

  fs::path kernel() const { return dir_.path() / "vmlinuz"; }

  std::unique_ptr<AgentProcess> runner(const AgentProcess::Env& env) {
    return std::make_unique<AgentProcess>(TESSAL_VM_BIN,
                                          std::vector<std::string>{"--kernel", kernel().string(), "--mem", "512",
                                                                   "--docker-sock", relay_},
                                          env);
  }

  tt::RunResult run(const std::vector<std::string>& argv) { return tt::runProgram(argv, dir_.path()); }

  tt::TempDir dir_;
  std::string relay_;
};

class VmRelayEngineTest : public VmRelayTest {
 protected:
  void SetUp() override {
    if (!fs::exists(kEngine)) GTEST_SKIP() << "no Docker engine at " << kEngine;
    VmRelayTest::SetUp();
  }
};

TEST_F(VmRelayEngineTest, RelayAnswersForTheEngineAndTheLeaseNamesTheBridge) {
  { testing::listenUnix(relay_); }  // a leftover socket file from an earlier run
  auto leases = dir_.path() / "dhcpd_leases";
  tt::writeText(leases, kStaleLease + kOtherLease);
  auto vm = runner({{"TESSAL_DHCP_LEASES", leases.string()}, {"TESSAL_VM_ENGINE_SOCKET", std::nullopt}});
  ASSERT_TRUE(vm->started());
  ASSERT_TRUE(vm->waitForLine("docker proxy ready", scaled(kStart))) << vm->stderrText();
  EXPECT_EQ(vm->waitForLine("docker proxy ready", {}),
            "tessal-vm: docker proxy ready \u2014 unix:" + relay_ + " -> vsock:2375");

  auto ping = run({"curl", "-sS", "--max-time", "20", "--unix-socket", relay_, "http://docker/_ping"});
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_EQ(ping.out, "OK");

  auto version = run({"docker", "-H", "unix://" + relay_, "version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_THAT(version.out, HasSubstr("Server:"));

  // The guest's address is the host's side of the default bridge.
  auto bridge = run({"docker", "network", "inspect", "bridge", "--format",
                     "{{index .Options \"com.docker.network.bridge.name\"}}"});
  ASSERT_EQ(bridge.status, 0) << bridge.err;
  std::string bridgeName = bridge.out.substr(0, bridge.out.find('\n'));
  auto addr = run({"ip", "-4", "-o", "addr", "show", "dev", bridgeName});
  ASSERT_EQ(addr.status, 0) << addr.err;
  auto inet = addr.out.find("inet ");
  ASSERT_NE(inet, std::string::npos) << addr.out;
  std::string gateway = addr.out.substr(inet + 5, addr.out.find('/', inet) - inet - 5);
  std::string text = tt::readText(leases);
  EXPECT_TRUE(text.starts_with(kOtherLease + "{\n\tname=tessal-vm\n\tip_address=" + gateway +
                               "\n\thw_address=1,e2:8b:37:71:13:43\n"))
      << text;

  struct stat st{};
  ASSERT_EQ(::stat(relay_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  vm->signal(SIGTERM);
  EXPECT_EQ(vm->waitExit(scaled(std::chrono::seconds(10))), 128 + SIGTERM);
  EXPECT_TRUE(fs::exists(relay_)) << "the socket file stays for the next start to replace";
}

TEST_F(VmRelayEngineTest, LargeImageExportThroughTheRelayMatchesTheDirectOne) {
  std::string tag = "tessal-vm-save:" + tessal::testing::runId();
  auto made = run({"sh", "-c",
                   fmt::format("set -e; mkdir root; head -c 67108864 /dev/urandom > root/blob; "
                               "tar -C root -c . | docker import - {} >/dev/null; rm -rf root",
                               tag)});
  ASSERT_EQ(made.status, 0) << made.err;

  auto vm = runner({{"TESSAL_DHCP_LEASES", std::nullopt}, {"TESSAL_VM_ENGINE_SOCKET", std::nullopt}});
  ASSERT_TRUE(vm->waitForLine("docker proxy ready", scaled(kStart))) << vm->stderrText();
  auto direct = dir_.path() / "direct.tar";
  auto relayed = dir_.path() / "relayed.tar";
  auto viaEngine = run({"docker", "save", "-o", direct.string(), tag});
  auto viaRelay = run({"docker", "-H", "unix://" + relay_, "save", "-o", relayed.string(), tag});
  run({"docker", "image", "rm", "-f", tag});
  ASSERT_EQ(viaEngine.status, 0) << viaEngine.err;
  ASSERT_EQ(viaRelay.status, 0) << viaRelay.err;
  EXPECT_GT(fs::file_size(direct), 64u << 20);
  EXPECT_EQ(fs::file_size(relayed), fs::file_size(direct));
  EXPECT_EQ(run({"cmp", "-s", direct.string(), relayed.string()}).status, 0) << "the exports differ";
}

TEST_F(VmRelayTest, GuestStoppingByItselfEndsTheRunnerWithZero) {
  auto engine = dir_.path() / "engine.sock";
  auto listening = testing::listenUnix(engine.string());
  ASSERT_TRUE(listening);
  auto vm = runner({{"TESSAL_VM_ENGINE_SOCKET", engine.string()}, {"TESSAL_DHCP_LEASES", std::nullopt}});
  ASSERT_TRUE(vm->waitForLine("docker proxy ready", scaled(kStart))) << vm->stderrText();
  fs::remove(engine);
  EXPECT_EQ(vm->waitExit(scaled(std::chrono::seconds(20))), 0) << vm->stderrText();
  EXPECT_THAT(vm->stderrText(), HasSubstr("tessal-vm: guest stopped\n"));
}

// More clients than the runner has descriptors for: accept fails for a while
// (out of descriptors), and the relay serves again once the clients have gone.
TEST_F(VmRelayTest, RunningOutOfDescriptorsDoesNotEndTheRelay) {
  auto engine = dir_.path() / "engine.sock";
  testing::TestGuest guest(engine.string(), [](const std::string& r) { return "re:" + r; });
  ASSERT_TRUE(guest.listening());
  AgentProcess vm("/usr/bin/prlimit",
                  {"--nofile=24:24", "--", TESSAL_VM_BIN, "--kernel", kernel().string(), "--docker-sock", relay_},
                  {{"TESSAL_VM_ENGINE_SOCKET", engine.string()}, {"TESSAL_DHCP_LEASES", std::nullopt}});
  ASSERT_TRUE(vm.waitForLine("docker proxy ready", scaled(kStart))) << vm.stderrText();
  {
    // Two descriptors per bridged client: 24 idle clients are more than the
    // limit leaves; the last ones wait in the listen backlog.
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 24; ++i) {
      idle.push_back(testing::connectUnix(relay_));
      ASSERT_TRUE(idle.back()) << "client " << i;
    }
    (void)tt::eventually([&] { return guest.accepted() >= 8; }, std::chrono::seconds(20));
    EXPECT_LT(guest.accepted(), 24) << "the limit did not bite";
  }
  // The relay frees the closed clients' descriptors as it sees each end; a
  // client that arrives before that may be accepted but not bridged, so ask
  // again until the relay serves (bounded).
  std::string answer;
  (void)tt::eventually(
      [&] {
        answer = testing::exchange(relay_, "after");
        return answer == "re:after";
      },
      std::chrono::seconds(10), std::chrono::milliseconds(25));
  EXPECT_EQ(answer, "re:after") << vm.stderrText();
}

// An engine the runner cannot use ends it with the reason's own status, so
// the app can name the cause: no engine at the socket's path (the setting
// points at nothing: the shared engine is never stopped), and a user
// outside the socket's group (the runner as nobody, a root-only socket).
TEST_F(VmRelayTest, AnEngineItCannotUseEndsTheRunnerWithTheReasonsStatus) {
  const auto missing = dir_.path() / "no-engine.sock";
  auto vm = runner({{"TESSAL_VM_ENGINE_SOCKET", missing.string()}, {"TESSAL_DHCP_LEASES", std::nullopt}});
  const int noEngine = engineInstalled() ? kExitEngineNotRunning : kExitEngineNotInstalled;
  EXPECT_EQ(vm->waitExit(scaled(std::chrono::seconds(10))), noEngine);
  EXPECT_THAT(vm->stderrText(), HasSubstr("tessal-vm: start failed: docker engine is not " +
                                          std::string(engineInstalled() ? "running" : "installed") + ": connect " +
                                          missing.string() + ": no such file or directory\n"));

  if (!tt::RefusedEngine::available()) GTEST_SKIP() << "changing user needs root";
  tt::RefusedEngine engine;
  ASSERT_TRUE(engine.listening());
  // The runner's own files where nobody may read them.
  const auto kernelCopy = engine.folder() / "vmlinuz";
  fs::copy_file(kernel(), kernelCopy);
  fs::permissions(kernelCopy, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  AgentProcess refused("/usr/bin/setpriv",
                       {"--reuid=65534", "--regid=65534", "--clear-groups", "--", TESSAL_VM_BIN, "--kernel",
                        kernelCopy.string(), "--docker-sock", (engine.folder() / "relay.sock").string()},
                       {{"TESSAL_VM_ENGINE_SOCKET", engine.socketPath().string()},
                        {"TESSAL_DHCP_LEASES", std::nullopt}});
  EXPECT_EQ(refused.waitExit(scaled(std::chrono::seconds(10))), kExitEngineNoPermission) << refused.stderrText();
  EXPECT_THAT(refused.stderrText(), HasSubstr("tessal-vm: start failed: docker engine refuses this user: connect " +
                                              engine.socketPath().string() + ": permission denied\n"));
}

TEST_F(VmRelayTest, WithoutKernelTheOnlyOutputIsTheFatalLine) {
  AgentProcess vm(TESSAL_VM_BIN, {"--mem", "512"}, {});
  EXPECT_EQ(vm.waitExit(scaled(std::chrono::seconds(10))), 1);
  EXPECT_EQ(vm.stderrText(), "tessal-vm: missing --kernel <vmlinuz>\n");
}

}  // namespace
}  // namespace tessal::vm
