#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstring>

#include "common/process.h"
#include "tests/support/app/supervised_hosting_test.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class AppStateWatchdogTest : public testing::SupervisedHostingTest {
 protected:
  void SetUp() override { SupervisedHostingTest::SetUp(wg_); }
  const std::string wg_ = ownLoopback(32);
};

TEST_F(AppStateWatchdogTest, ATunnelReportedDownIsRestartedAtMostOncePer60Seconds) {
  auto& state = make();
  helper_.reply(testing::kTunnelDownReply);
  state.tunnelStartAttempted = true;
  state.setTunnelUp(true);
  state.startHostingWatchdog();
  state.startHostingWatchdog();  // already running: still one loop
  advanceBy(14s);
  EXPECT_TRUE(helper_.requests().empty()) << "no tick in the first 15 s";
  advanceBy(86s);
  EXPECT_EQ(journal_, (Strings{"helper tunnelStatus@15", "helper tunnelStart@15", "helper tunnelStatus@35",
                               "helper tunnelStatus@55", "helper tunnelStatus@75", "helper tunnelStatus@95",
                               "helper tunnelStart@95"}));
  EXPECT_FALSE(state.tunnelUp());
  EXPECT_TRUE(state.tunnelConfirmedDown());

  helper_.reply(testing::kTunnelUpReply);  // back by itself
  state.setTunnelError("was down");
  advanceBy(20s);
  EXPECT_TRUE(state.tunnelUp());
  EXPECT_FALSE(state.tunnelConfirmedDown());
  EXPECT_EQ(state.tunnelError(), std::nullopt);
}

TEST_F(AppStateWatchdogTest, ForwardersFollowTheGuestToItsNewAddress) {
  auto& state = make();
  leaseGuest("127.0.32.9");
  state.tunnelStartAttempted = true;
  state.setTunnelUp(true);
  f_.vm->report({VMManager::State::running});
  ASSERT_EQ(state.ingressTargetIP, "127.0.32.9");
  ASSERT_TRUE(state.ingressUp() && state.ingressHTTPUp()) << state.ingressError().value_or("");
  int misses = 0;
  QObject::connect(&state, &AppState::ingressMissesChanged, [&] { misses = std::max(misses, state.ingressMisses()); });
  state.startHostingWatchdog();
  advanceBy(15s);
  EXPECT_EQ(misses, 0) << "serving the guest's address";

  leaseGuest("127.0.32.10");
  advanceBy(20s);
  EXPECT_EQ(misses, 1);
  EXPECT_EQ(state.ingressMisses(), 0);
  EXPECT_EQ(state.ingressTargetIP, "127.0.32.10");
  EXPECT_TRUE(state.ingressUp() && state.ingressHTTPUp());
}

// The test's thread in a network namespace of its own, with loopback up,
// for as long as it lives; new threads started meanwhile stay in it.
class FreshNetworkNamespace {
 public:
  FreshNetworkNamespace() : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (!home_ || ::unshare(CLONE_NEWNET) != 0) {
      problem = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    run({"ip", "link", "set", "lo", "up"});
  }
  ~FreshNetworkNamespace() {
    if (home_) (void)::setns(home_.get(), CLONE_NEWNET);
  }
  void run(const std::vector<std::string>& argv) {
    auto done = runProcess(argv, {.combineOutput = true});
    if (!done || done->exitCode != 0) problem = argv[0] + ": " + (done ? done->output : done.error().message());
  }
  std::string problem;

 private:
  UniqueFd home_;
};

TEST_F(AppStateWatchdogTest, AGuestBehindAFirewallIsFlaggedAfterSixProbesUntilItAnswers) {
  auto& state = make();
  FreshNetworkNamespace ns;
  const Strings reject{"iptables", "-A",    "INPUT",  "-d",       "127.0.0.5", "-p",
                       "tcp",      "--dport", "8443", "-j",       "REJECT",    "--reject-with",
                       "icmp-host-unreachable"};
  ns.run(reject);
  if (!ns.problem.empty()) GTEST_SKIP() << ns.problem;

  leaseGuest("127.0.0.6");  // nothing listens: refused is an answer
  f_.vm->report({VMManager::State::running});
  advanceBy(100s);
  EXPECT_FALSE(state.localNetworkBlocked());

  leaseGuest("127.0.0.5");
  f_.vm->report({VMManager::State::running});  // a new start: a new probe loop
  advanceBy(47s);
  EXPECT_FALSE(state.localNetworkBlocked()) << "five pauses of 8 s and the sixth probe";
  advanceBy(1s);
  EXPECT_TRUE(state.localNetworkBlocked());
  EXPECT_EQ(state.ingressError(),
            "The hosting engine does not answer on the local network — a firewall rule or the bridge network may "
            "be blocking it.");

  Strings lift = reject;
  lift[1] = "-D";
  ns.run(lift);
  ASSERT_TRUE(ns.problem.empty()) << ns.problem;
  advanceBy(19s);
  EXPECT_TRUE(state.localNetworkBlocked());
  advanceBy(1s);  // the repeat probe, 20 s after the flag
  EXPECT_FALSE(state.localNetworkBlocked());
  EXPECT_EQ(state.ingressError(), std::nullopt);

  state.setIngressError("HTTP-Ingress (8080): bind 127.0.32.7:8080: Address already in use");
  f_.vm->report({VMManager::State::running});
  EXPECT_EQ(state.ingressError(), "HTTP-Ingress (8080): bind 127.0.32.7:8080: Address already in use");
}

}  // namespace
}  // namespace tessal::app
