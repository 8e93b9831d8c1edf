#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/process.h"
#include "tests/support/app/supervised_hosting_test.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class AppStateWatchdogTest : public testing::SupervisedHostingTest {
 protected:
  void SetUp() override { SupervisedHostingTest::SetUp(wg_); }
  const std::string wg_ = ownLoopback(32);

  // The tunnel starts the journal shows.
  long starts() const {
    return std::ranges::count_if(journal_, [](const std::string& e) { return e.starts_with("helper tunnelStart"); });
  }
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

// A running tunnel is connected only while its latest handshake is recent:
// before the first one it waits for the server, after 180 s without one it
// names the UDP port to allow. The watchdog restarts none of it: a new
// wireguard-go would not open a firewall.
TEST_F(AppStateWatchdogTest, ATunnelCountsAsConnectedOnlyWhileItsHandshakeIsRecent) {
  // A computer whose ufw is enabled: the verdict lists the rules ufw writes.
  testsupport::TempDir machine;
  fs::create_directories(machine.path() / "etc/ufw");
  testsupport::writeText(machine.path() / "etc/ufw/ufw.conf", "ENABLED=yes\n");
  f_.facts.root = machine.path();
  auto& state = make();
  auto handshakeAt = [&](int64_t seconds) {
    helper_.reply(R"({"id":"x","ok":true,"tunnel":{"up":true,"interface":"tessal0","lastHandshakeSec":)" +
                  std::to_string(seconds) + "}}");
  };
  auto wallSeconds = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(f_.scheduler.wallNow().time_since_epoch()).count();
  };
  bringUp(state);  // the tunnel starts at 0 s, the watchdog ticks at 15 s and every 20 s after
  EXPECT_TRUE(state.tunnelUp());
  EXPECT_FALSE(state.tunnelConnected());
  EXPECT_EQ(state.tunnelNote(), "Waiting for the tunnel server…");

  handshakeAt(0);  // wireguard-go's "none yet"
  advanceBy(175s);
  EXPECT_EQ(state.tunnelNote(), "Waiting for the tunnel server…");
  EXPECT_TRUE(state.brokenParts().empty());
  advanceBy(20s);
  EXPECT_EQ(state.tunnelLink(), TunnelLink::silent);
  EXPECT_EQ(state.tunnelNote(), "The tunnel server does not answer: allow UDP port 51820");
  EXPECT_EQ(state.brokenParts(), std::vector<HostingPart>{HostingPart::tunnel});
  EXPECT_EQ(state.hostingVerdict().detail,
            "The tunnel to the Tessal network gets no answer, so your addresses cannot be reached. A firewall may "
            "be dropping it: allow outgoing UDP to 127.0.0.1, port 51820. This computer runs ufw. An administrator "
            "finds what drops it by running this as root and looking for a rule or policy of an output chain that "
            "drops it:");
  EXPECT_EQ(state.hostingVerdict().command, "iptables-save");
  EXPECT_EQ(state.menuBarStatus(), MenuBarStatus::attention);

  handshakeAt(wallSeconds());  // at 195 s
  advanceBy(20s);
  EXPECT_TRUE(state.tunnelConnected());
  EXPECT_EQ(state.tunnelNote(), "");
  advanceBy(140s);  // the tick at 355 s: 160 s since
  EXPECT_TRUE(state.tunnelConnected());
  advanceBy(20s);  // 180 s since
  EXPECT_FALSE(state.tunnelConnected());
  EXPECT_EQ(state.tunnelNote(), "The tunnel server does not answer: allow UDP port 51820");
  EXPECT_EQ(starts(), 0) << ::testing::PrintToString(journal_);
}

// One tunnel per computer: while another user's holds it, the window names
// that user and what frees it, and offers no repair; once it is gone the
// watchdog starts this computer's own.
TEST_F(AppStateWatchdogTest, AnotherUsersTunnelIsNamedAndTakenOverOnceItEnds) {
  auto& state = make();
  helper_.reply(R"x({"id":"x","ok":false,"error":"tunnel belongs to another user: ada (uid 1001)"})x");
  bringUp(state);
  EXPECT_FALSE(state.tunnelUp());
  EXPECT_EQ(state.tunnelNote(), "In use by ada's Tessal: one hosting runs per computer");
  EXPECT_TRUE(state.brokenParts().empty()) << "no repair can free it";
  EXPECT_EQ(state.hostingVerdict().detail,
            "One hosting runs per computer, and ada's Tessal holds this computer's connection to the Tessal "
            "network, so your addresses cannot be reached. It is freed when that user pauses hosting or signs out "
            "in Tessal (quitting leaves it up); this computer then connects by itself.");
  EXPECT_EQ(state.menuBarStatus(), MenuBarStatus::attention);
  advanceBy(55s);
  EXPECT_EQ(starts(), 0) << "no start while it is held: " << ::testing::PrintToString(journal_);

  helper_.reply(testing::kTunnelDownReply);  // ada paused: no tunnel runs
  advanceBy(20s);
  EXPECT_EQ(starts(), 1) << ::testing::PrintToString(journal_);
  EXPECT_EQ(state.tunnelNote(), "");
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
"Connections to Docker's bridge get no answer on the local network — a firewall rule probably drops them.");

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
