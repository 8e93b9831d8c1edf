#include "Platform/netlink_path_monitor.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "tests/support/eventually.h"

namespace tessal::app {
namespace {

using tessal::testsupport::eventually;

// The verdicts a monitor delivered, from its thread.
class Verdicts {
 public:
  void add(bool satisfied) {
    std::lock_guard lock(mu_);
    seen_.push_back(satisfied);
  }
  std::vector<bool> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<bool> seen_;
};

void ip(const std::string& arguments) {
  std::vector<std::string> argv{"ip"};
  std::istringstream words(arguments);
  for (std::string word; words >> word;) argv.push_back(word);
  auto run = runProcess(argv, {.combineOutput = true});
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->exitCode, 0) << "ip " << arguments << ": " << run->output;
}

// Runs in a thread of its own that has entered a fresh network namespace;
// the monitor's thread and the ip commands it starts inherit it.
void followChangesInFreshNamespace(std::string& skipped) {
  if (::unshare(CLONE_NEWNET) != 0) {
    skipped = std::string("no network namespace: ") + std::strerror(errno);
    return;
  }
  Verdicts verdicts;
  NetlinkPathMonitor monitor;
  monitor.start([&verdicts](bool satisfied) { verdicts.add(satisfied); });
  // Each step waits for its verdict and checks that nothing else came.
  std::vector<bool> want;
  auto expectNext = [&](bool satisfied, const char* step) {
    want.push_back(satisfied);
    EXPECT_TRUE(eventually([&] { return verdicts.seen().size() >= want.size(); })) << step;
    EXPECT_EQ(verdicts.seen(), want) << step;
  };
  expectNext(false, "a fresh namespace: loopback only, down");

  ip("link set lo up");
  auto veth = runProcess({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}, {.combineOutput = true});
  if (!veth || veth->exitCode != 0) {
    skipped = "no veth pair: " + (veth ? veth->output : veth.error().message());
    return;
  }
  ip("link set v1 up");
  ip("link set v0 up");
  ip("address add 10.9.0.2/24 dev v0");
  ip("route add default via 10.9.0.1 dev v0");
  expectNext(true, "an addressed veth with a default route");

  ip("link set v1 down");  // v0 loses its carrier; the route stays
  expectNext(false, "carrier lost");
  ip("link set v1 up");
  expectNext(true, "carrier back");

  ip("route del default");
  expectNext(false, "default route removed");

  ip("-6 address add fd00:9::2/64 dev v0 nodad");
  ip("-6 route add default via fd00:9::1 dev v0");
  expectNext(true, "an IPv6 default route");
}

TEST(NetlinkPathMonitorTest, FollowsLinksAddressesAndRoutesInAFreshNamespace) {
  std::string skipped;
  std::thread inNamespace([&] { followChangesInFreshNamespace(skipped); });
  inNamespace.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace tessal::app
