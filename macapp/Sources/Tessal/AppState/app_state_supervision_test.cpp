/*
 * Drives AppState through fake agent, VM and tunnel-helper parts on a manual scheduler, and checks
 * how it retries a failing agent, restarts parts of hosting and brings up the ingress forwarders.
 * Calls land in journal_ with the scheduler's time after "@", as in "agent start@3", so each test
 * compares the ordered journal with the stops and starts it expects. Time moves only through
 * scheduler.advance or runPending, so every timestamp in an expectation follows from the advances
 * before it.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/unique_fd.h"
#include "tests/support/app/supervised_hosting_test.h"
#include "tests/support/loopback_tcp.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class AppStateSupervisionTest : public testing::SupervisedHostingTest {
 protected:
  // An agent that fails as soon as it is launched, as a broken binary does
  // (reported on a later turn, as the real manager reports its exit).
  void failAgentAtLaunch() {
    // The hook still notes every call, so launches() can count starts. The failure is posted
    // rather than reported inline, so AppState sees it on a later scheduler turn, after its start
    // call has returned.
    f_.agent->onCall = [this](const std::string& call) {
      note("agent " + call);
      if (call == "start" && failAtOnce_) {
        f_.scheduler.post([this] { f_.agent->report({AgentManager::State::failed, "Agent beendet (Code 1)"}); });
      }
    };
  }
  Strings launches() {
    Strings out;
    // Keeps only the agent starts; each entry carries its launch time, which the tests compare
    // exactly.
    for (const auto& e : journal_) {
      if (e.starts_with("agent start")) out.push_back(e);
    }
    return out;
  }
  void settleLaunches(size_t n) {
    // Waits for at least n starts, not exactly n, so a start that is already journalled cannot
    // stall the wait.
    settle([&] { return launches().size() >= n; });
  }
  // Hosting comes up with an agent that fails at once: launched at 0 s and
  // retried at 3, 6 and 9 s, after which the budget is spent.
  AppState& bringUpAFailingAgent() {
    // This gives four launches: one from restore at 0 s and one after each 3 s advance. The fourth
    // failure is posted but has not run when this returns, so each caller chooses when AppState
    // sees it.
    auto& state = make();
    failAgentAtLaunch();
    state.restore();
    settleLaunches(1);
    for (size_t n = 2; n <= 4; ++n) {
      f_.scheduler.advance(3s);
      settleLaunches(n);
    }
    return state;
  }
  // Read by the onCall hook at each start; clearing it lets later launches stay up.
  bool failAtOnce_ = true;
};

TEST_F(AppStateSupervisionTest, AFailingAgentIsRetriedThreeTimesWithin120Seconds) {
  auto& state = bringUpAFailingAgent();
  f_.scheduler.runPending();  // the fourth failure: the budget is spent
  EXPECT_EQ(state.agentError(), "Agent beendet (Code 1)");
  EXPECT_EQ(state.runState(), RunState::error);
  // 9 s plus 51 s puts the clock at 60 s, still inside the 120 s window of the three retries.
  f_.scheduler.advance(51s);
  f_.agent->report({AgentManager::State::failed, "Agent beendet (Code 1)"});  // at 60 s: still spent
  // Brings the clock to 120 s.
  f_.scheduler.advance(60s);
  // At 120 s the first retry is 120 s old: its place is free again.
  f_.agent->report({AgentManager::State::failed, "Agent beendet (Code 1)"});
  // The retry waits the same 3 s as the earlier ones: 120 + 3 = 123 s.
  f_.scheduler.advance(3s);
  settleLaunches(5);
  EXPECT_EQ(launches(), (Strings{"agent start@0", "agent start@3", "agent start@6", "agent start@9", "agent start@123"}));
}

TEST_F(AppStateSupervisionTest, ARunningAgentRestoresTheBudgetAndAPauseDropsTheRetry) {
  auto& state = bringUpAFailingAgent();
  failAtOnce_ = false;
  // Moves the clock from 9 s to 10 s; the running report there restores the budget that the four
  // failures spent.
  f_.scheduler.advance(1s);
  f_.agent->report({AgentManager::State::running});  // at 10 s
  f_.scheduler.advance(1s);
  // This failure comes at 11 s. With the budget restored it is retried 3 s later, at 14 s, where
  // test one stayed in error.
  f_.agent->report({AgentManager::State::failed, "Agent beendet (Code 1)"});
  f_.scheduler.advance(3s);
  settleLaunches(5);
  EXPECT_EQ(launches().back(), "agent start@14");

  f_.agent->report({AgentManager::State::failed, "Agent beendet (Code 2)"});  // at 14 s
  // Pausing right after the Code 2 failure must drop the retry that would have come at 17 s; the
  // VM stop at 14 s shows the pause took effect.
  state.togglePause();
  settle([&] { return std::ranges::count(journal_, "vm stop@14") == 1; });
  // Moves the clock to 24 s, well past the dropped retry.
  f_.scheduler.advance(10s);
  // Resuming launches the agent once; a retry that survived the pause
  // would have asked the cloud first and launched it a second time.
  size_t activeBefore = recorded("PATCH /devices/device-0/state").size();
  state.togglePause();
  settle([&] { return recorded("PATCH /devices/device-0/state").size() == activeBefore + 1; });
  // There is no start at 17 s and exactly one at 24 s.
  EXPECT_EQ(launches(), (Strings{"agent start@0", "agent start@3", "agent start@6", "agent start@9",
                                 "agent start@14", "agent start@24"}));
}

// A listener of another program on the forwarders' address.
UniqueFd listenOn(const std::string& host, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = testsupport::ipv4Address(host, port);
  // A bind or listen failure returns an empty UniqueFd, which the caller's ASSERT_TRUE reads as
  // the port not being held.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

class AppStateIngressTest : public testing::SupervisedHostingTest {
 protected:
  // wg_ is set when the fixture is constructed, before gtest calls SetUp, so the base fixture gets
  // this test's own loopback address.
  void SetUp() override { SupervisedHostingTest::SetUp(wg_); }
  const std::string wg_ = ownLoopback(31);
};

TEST_F(AppStateIngressTest, ForwardersNeedTheGuestAndReportTheirOwnBindFailures) {
  auto& state = make();
  // The tunnel is up and the VM running, but no guest is leased yet, so the forwarders have no
  // target.
  state.setTunnelUp(true);
  f_.vm->report({VMManager::State::running});
  settle([&] { return state.ingressError().has_value(); });
  EXPECT_EQ(state.ingressError(), "VM-IP nicht gefunden (DHCP-Lease)");

  leaseGuest("127.0.31.9");
  // Holding the HTTP port makes only the HTTP forwarder's bind fail.
  UniqueFd taken = listenOn(wg_, AppState::ingressHTTPPort);
  ASSERT_TRUE(taken) << wg_ << ":8080 is in use on this machine";
  state.startIngress();
  // The error names only the HTTP forwarder; ingressUp stays true because the HTTPS forwarder on
  // ingressPort bound.
  EXPECT_EQ(state.ingressError(), "HTTP-Ingress (8080): bind " + wg_ + ":8080: Address already in use");
  EXPECT_TRUE(state.ingressUp());
  EXPECT_FALSE(state.ingressHTTPUp());
  EXPECT_TRUE(testsupport::connectTcp(wg_, AppState::ingressPort)) << "the HTTPS forwarder listens";
  EXPECT_EQ(state.ingressTargetIP, "127.0.31.9");
}

TEST_F(AppStateIngressTest, RunRestartTakesTheAgentFirstWhateverTheListsOrder) {
  leaseGuest("127.0.31.9");
  auto& state = make();
  bringUp(state);
  f_.vm->report({VMManager::State::running});
  ASSERT_TRUE(state.ingressUp()) << state.ingressError().value_or("");
  // Connected after bringUp and with the journal then cleared, so only the restart's ingress
  // changes are noted.
  QObject::connect(&state, &AppState::ingressUpChanged, [&] { note(state.ingressUp() ? "ingress up" : "ingress down"); });
  journal_.clear();
  // The list names ingress before agent, yet the journal below has the agent stopped and started
  // first.
  state.runRestart({HostingPart::ingress, HostingPart::agent});
  EXPECT_TRUE(state.isRestartingHosting());
  settle([&] { return !state.isRestartingHosting(); });
  EXPECT_EQ(journal_, (Strings{"agent stop@0", "agent start@0", "ingress down@0", "ingress up@0"}));
}

TEST_F(AppStateIngressTest, RepairRestartsADownTunnelAndTheForwardersFollowIt) {
  leaseGuest("127.0.31.9");
  // The helper answers that the tunnel is down, so bringUp leaves the tunnel broken and no
  // forwarder starts.
  helper_.reply(testing::kTunnelDownReply);
  auto& state = make();
  bringUp(state);
  f_.vm->report({VMManager::State::running});
  ASSERT_EQ(state.brokenParts(), std::vector<HostingPart>{HostingPart::tunnel});
  EXPECT_FALSE(state.ingressUp()) << "no forwarder without the tunnel";

  helper_.reply(testing::kTunnelUpReply);
  // The repair stops the tunnel at 0 s and starts it after 1 s; the second call adds no helper
  // calls.
  state.repairHosting();
  state.repairHosting();  // during the first: nothing
  sync();
  f_.scheduler.advance(1s);
  sync();
  EXPECT_EQ(journal_, (Strings{"helper tunnelStop@0", "helper tunnelStart@1"}));
  EXPECT_FALSE(state.isRestartingHosting());
  // Once the tunnel is up, both forwarders come up with no separate call.
  EXPECT_TRUE(state.ingressUp() && state.ingressHTTPUp()) << state.ingressError().value_or("");
  EXPECT_TRUE(state.brokenParts().empty());
}

TEST_F(AppStateSupervisionTest, ANewGuestAddressRestartsTheAgentWithItsGateway) {
  leaseGuest("127.0.5.9");
  auto& state = make();
  state.restore();
  settleLaunches(1);
  EXPECT_EQ(f_.agent->starts.back().hostGatewayIP, "127.0.5.1");
  f_.agent->report({AgentManager::State::running});
  f_.vm->report({VMManager::State::running});
  // A running VM with an unchanged gateway causes no new launch.
  f_.scheduler.runPending();
  EXPECT_EQ(launches().size(), 1u) << "same gateway: nothing to do";

  f_.vm->report({VMManager::State::stopped});
  leaseGuest("127.0.6.9");
  f_.vm->report({VMManager::State::running});
  settleLaunches(2);
  EXPECT_EQ(f_.agent->starts.back().hostGatewayIP, "127.0.6.1");
}

TEST_F(AppStateSupervisionTest, RestartHostingStopsAllWaitsThenStartsAllOnce) {
  auto& state = make();
  bringUp(state);
  f_.agent->report({AgentManager::State::running});
  size_t statesBefore = recorded("PATCH /devices/device-0/state").size();
  state.restartHosting();
  // The extra calls come while the first restart runs; the single stop and start of each part show
  // they add nothing.
  state.restartHosting();  // during the first: nothing
  state.restartPart(HostingPart::agent);
  // The tunnel stop shows up only after a sync, so the predicate syncs on each try.
  settle([&] {
    sync();
    return std::ranges::count(journal_, "helper tunnelStop@0") == 1;
  });
  // The starts come 2 s after the stops: none at 1.9 s, all at 2 s.
  f_.scheduler.advance(1900ms);
  EXPECT_EQ(launches().size(), 0u);
  f_.scheduler.advance(100ms);
  settle([&] { return !state.isRestartingHosting(); });
  // Stops go agent, VM, tunnel; starts go agent, then VM, and the tunnel start appears only after
  // the next sync.
  EXPECT_EQ(journal_, (Strings{"agent stop@0", "vm stop@0", "helper tunnelStop@0", "agent start@2", "vm start@2"}));
  sync();
  EXPECT_EQ(journal_.back(), "helper tunnelStart@2");
  // After the restart the run state is idle, and the cloud got exactly one device-state PATCH.
  EXPECT_EQ(state.runState(), RunState::idle);
  EXPECT_EQ(recorded("PATCH /devices/device-0/state").size(), statesBefore + 1) << ::testing::PrintToString(requests());
}

}  // namespace
}  // namespace tessal::app
