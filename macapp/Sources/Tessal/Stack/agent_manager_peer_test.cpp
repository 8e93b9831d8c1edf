// The agent manager against real processes: small scripts in a fake bundle,
// stand-ins for leftover agents, and once the project's own agent. Runs
// with the other peer tests, under the dockerd lock.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Stack/agent_manager.h"
#include "Stack/user_key_pinner.h"
#include "agent/internal/config/config.h"
#include "tests/support/app/child_programs.h"
#include "tests/support/app/fake_places.h"
#include "tests/support/app/own_process_table.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/app/stand_ins.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

using State = AgentManager::State;

using testing::gone;
using testing::ScopedEnv;
using testing::writeExecutable;

class AgentManagerPeerTest : public ::testing::Test {
 protected:
  AgentManagerPeerTest() : manager(fake.places(), processes) {
    manager.onStateChange = [this](const State& s) { seen.push_back(s); };
  }
  fs::path agentPath() const { return fake.places().bundleHelpers() / "tessal-agent"; }
  // A stand-in agent: records its arguments, then runs the given shell text.
  void fakeAgent(const std::string& then) {
    writeExecutable(agentPath(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\necho started\n" + then + "\n");
  }
  AgentConfig config() const { return {"http://127.0.0.1:9", "dev", "tok", "", "", std::nullopt, std::nullopt}; }
  fs::path appFile(const char* name) const { return fake.places().appFolder() / name; }

  testing::FakePlaces fake;
  testing::OwnProcessTable processes;
  AgentManager manager;
  std::vector<State> seen;
};

TEST_F(AgentManagerPeerTest, RestartReportsStoppedThenRunningAndNotTheOldEnd) {
  fakeAgent("exec sleep 60");
  manager.start(config());
  ASSERT_EQ(manager.state(), (State{State::running, {}}));
  pid_t first = manager.pid();
  ASSERT_TRUE(QTest::qWaitFor([&] { return testsupport::readText(appFile("agent.log")) == "started\n"; }, 10000));
  testsupport::writeText(appFile("agent.log"), "old text that the next start empties\n");

  manager.start(config());
  pid_t second = manager.pid();
  EXPECT_NE(first, second);
  // The released process is reaped after its SIGTERM, and its end is never reported.
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone(first); }, 10000));
  QTest::qWait(50);
  EXPECT_EQ(seen, (std::vector<State>{{State::running, {}}, {State::stopped, {}}, {State::running, {}}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return testsupport::readText(appFile("agent.log")) == "started\n"; }, 10000));

  struct stat st {};
  ASSERT_EQ(::stat(appFile("agent.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  manager.stop();
  manager.stop();  // already stopped: no report
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back(), (State{State::stopped, {}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone(second); }, 10000));
}

TEST_F(AgentManagerPeerTest, EveryEndOfTheOwnedAgentIsAFailure) {
  struct Case {
    const char* shell;
    const char* message;
  };
  const Case cases[] = {
      {"exit 0", "Agent beendet (Code 0)"},
      {"exit 3", "Agent beendet (Code 3)"},
      {"kill -KILL $$", "Agent beendet (Code 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    fakeAgent(c.shell);
    manager.start(config());
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.state().kind == State::failed; }, 10000));
    EXPECT_EQ(manager.state().message, c.message);
    EXPECT_EQ(manager.pid(), 0);
  }
}

TEST_F(AgentManagerPeerTest, StartFailures) {
  manager.start(config());
  EXPECT_EQ(manager.state(), (State{State::failed, "Agent nicht im App-Bundle gefunden"}));

  fakeAgent("exit 0");
  fs::permissions(agentPath(), fs::perms::owner_read | fs::perms::owner_write);
  manager.start(config());
  EXPECT_EQ(manager.state(), (State{State::failed, "Agent nicht im App-Bundle gefunden"}));

  // An app folder that is a regular file: nothing written, nothing started.
  fakeAgent("exit 0");
  fs::create_directories(fake.places().appFolder().parent_path());
  testsupport::writeText(fake.places().appFolder(), "");
  manager.start(config());
  EXPECT_EQ(manager.state().kind, State::failed);
  EXPECT_TRUE(manager.state().message.starts_with("Agent-Config: mkdir ")) << manager.state().message;
  EXPECT_FALSE(fs::exists(fake.root() / "Tessal.app/Contents/Helpers/args"));
}

// A leftover agent on this home's configuration ends at the start, whatever
// bundle it came from; another home's agent, and a program that is no agent,
// run on.
TEST_F(AgentManagerPeerTest, StrayAgentsOfThisHomeEndButNoneOfAnotherHome) {
  fakeAgent("exec sleep 60");
  testing::FakePlaces otherHome;
  const std::string ours = AgentManager::configPath(fake.places()).string();
  testing::StandIns strays;
  pid_t stray = strays.start("tessal-agent", {"--config", ours, "--log-level", "info"});
  pid_t otherHomes = strays.start("tessal-agent", {"--config", AgentManager::configPath(otherHome.places()).string()});
  pid_t notAnAgent = strays.start("tessal-agenx", {"--config", ours});

  manager.start(config());
  EXPECT_EQ(manager.state().kind, State::running);
  EXPECT_EQ(strays.fate(stray), "TERM");
  EXPECT_EQ(strays.endNow(otherHomes), "USR1");
  EXPECT_EQ(strays.endNow(notAnAgent), "USR1");
  manager.stop();
}

// As root: another user's agent, even on this home's configuration, is not
// this app's to end.
TEST_F(AgentManagerPeerTest, AnotherUsersAgentRunsOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  fakeAgent("exec sleep 60");
  testing::StandIns strays;
  pid_t theirs = strays.start("tessal-agent", {"--config", AgentManager::configPath(fake.places()).string()},
                              {.user = 65534});
  manager.start(config());
  EXPECT_EQ(manager.state().kind, State::running);
  EXPECT_EQ(strays.endNow(theirs), "USR1");
  manager.stop();
}

TEST_F(AgentManagerPeerTest, ResetDeletesEachStoreFileOnItsOwn) {
  manager.resetState();  // no data folder: nothing happens
  auto data = fake.places().agentDataFolder();
  fs::create_directories(data);
  testsupport::writeText(data / "agent.db", "x");
  testsupport::writeText(data / "agent.db-shm", "x");
  testsupport::writeText(data / "audit.log", "x");
  manager.resetState();
  EXPECT_FALSE(fs::exists(data / "agent.db"));
  EXPECT_FALSE(fs::exists(data / "agent.db-shm"));
  EXPECT_TRUE(fs::exists(data / "audit.log"));
  EXPECT_TRUE(seen.empty());
}

// The agent gets the launchctl the app reads its services through.
TEST_F(AgentManagerPeerTest, AgentDrivesTheAppsLaunchctl) {
  ScopedEnv chosen("TESSAL_LAUNCHCTL", nullptr);
  fakeAgent("printf '%s' \"$TESSAL_LAUNCHCTL\" > \"$(dirname \"$0\")/launchctl-seen\"; exec sleep 60");
  manager.start(config());
  ASSERT_EQ(manager.state().kind, State::running) << manager.state().message;
  const auto seenFile = fake.places().bundleHelpers() / "launchctl-seen";
  // No setting: the system's tool where this machine has one, else the bundle's stand-in.
  const fs::path want = fs::exists("/bin/launchctl") ? fs::path("/bin/launchctl")
                                                     : fake.places().bundleHelpers() / "launchctl";
  EXPECT_TRUE(QTest::qWaitFor([&] { return testsupport::readText(seenFile) == want.string(); }, 10000))
      << testsupport::readText(seenFile);
  manager.stop();
}

TEST_F(AgentManagerPeerTest, TheRealAgentComesUpOnTheWrittenConfiguration) {
  fs::copy_file(TESSAL_AGENT_BIN, agentPath());
  // Nothing outside the machine: the cloud on a closed loopback port, the
  // public-address and outbound probes at their (empty) defaults, and a
  // Docker socket that does not exist, so the agent reaches no engine.
  ScopedEnv home("HOME", fake.places().home().c_str());
  ScopedEnv ipServices("TESSAL_PUBLIC_IP_SERVICES", nullptr);
  ScopedEnv probe("TESSAL_OUTBOUND_PROBE_IP", nullptr);
  ScopedEnv dockerHost("DOCKER_HOST_SOCKET", nullptr);
  auto config = this->config();
  config.installToken = "tok\"en\\with\nbreak\ttab\x7f\xc2\x85 and: colon";
  config.dockerSocketPath = (fake.root() / "no-docker.sock").string();

  manager.start(config);
  ASSERT_EQ(manager.state().kind, State::running) << manager.state().message;
  auto socket = fake.places().agentDataFolder() / "agent-v2.sock";
  auto scratch = fake.root();
  bool answered = QTest::qWaitFor([&] {
    auto r = testsupport::runProgram({"curl", "-sf", "--max-time", "5", "--unix-socket", socket.string(),
                                      "http://agent/v1/admin/instances"}, scratch);
    return r.status == 0 && r.out.starts_with("[");
  }, 30000);
  EXPECT_TRUE(answered) << testsupport::readText(appFile("agent.log"));
  EXPECT_EQ(manager.state().kind, State::running);

  // A key the app pins is the one the agent lists, under the same fingerprint.
  auto keygen = testsupport::runProgram(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "pinned", "-f", (scratch / "account").string()}, scratch);
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  auto publicKey = testsupport::readText(scratch / "account.pub");
  ASSERT_TRUE(UserKeyPinner::pin(fake.places(), publicKey));
  auto fingerprint = UserKeyPinner::fingerprint(publicKey);
  ASSERT_TRUE(fingerprint);
  auto keys = testsupport::runProgram({"curl", "-sf", "--max-time", "5", "--unix-socket", socket.string(),
                                       "http://agent/v1/admin/user-keys"}, scratch);
  ASSERT_EQ(keys.status, 0) << keys.err;
  EXPECT_NE(keys.out.find("\"fingerprint\":\"" + *fingerprint + "\""), std::string::npos) << keys.out;

  // The agent read the token back unchanged (its own loader, on the same file).
  auto loaded = config::Load(appFile("agent.yml").string());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->server.AuthToken, config.installToken);
  pid_t pid = manager.pid();
  manager.stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone(pid); }, 15000));
}

}  // namespace
}  // namespace tessal::app
