/*
 * Runs LinuxHostStats once against the real kernel and checks its readings for plausibility rather
 * than exact values. The root file system is cross-checked against the stat program, and the
 * outbound probe against loopback.
 */
#include "agent/internal/telemetry/host_stats.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "tests/support/program_runner.h"

namespace tessal::telemetry {
namespace {

// Touches the real kernel interfaces once; the parsers have their own tables.
TEST(LinuxHostStats, ReadsThisMachine) {
  LinuxHostStats host;
  auto ticks = host.cpuTicks();
  ASSERT_TRUE(ticks.has_value()) << ticks.error().message();
  EXPECT_GT(ticks->total(), 0u);

  auto physical = host.physicalMemory();
  ASSERT_TRUE(physical.has_value()) << physical.error().message();
  auto used = host.memoryUsed();
  ASSERT_TRUE(used.has_value()) << used.error().message();
  EXPECT_GT(*used, 0u);
  // Physical memory comes from sysconf page counts and used memory from /proc/meminfo. Because the
  // two sources differ, used may be up to 10% above physical instead of strictly below it.
  EXPECT_LE(*used, *physical + *physical / 10) << "MemTotal and the page count agree within reason";

  auto root = host.fileSystem("/");
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_GT(root->blocks, 0u);
  // The unit of the block counts, as coreutils reads it (%S; %s is f_bsize).
  tessal::testsupport::TempDir scratch;
  // stat -f prints the fragment size and block count, which must match fileSystem("/") exactly.
  auto unit = tessal::testsupport::runProgram({"stat", "-f", "-c", "%S %b", "/"}, scratch.path());
  ASSERT_EQ(unit.status, 0) << unit.err;
  EXPECT_EQ(unit.out, fmt::format("{} {}\n", root->fragmentSize, root->blocks));
  auto missing = host.fileSystem("/no/such/folder");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "statfs /no/such/folder: no such file or directory");

  auto ifaces = host.interfaces();
  auto lo = std::find_if(ifaces.begin(), ifaces.end(), [](const NetInterface& i) { return i.loopback; });
  ASSERT_NE(lo, ifaces.end());
  EXPECT_TRUE(lo->up);
  EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), "127.0.0.1"), lo->addresses.end());

  EXPECT_EQ(host.outboundIP("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(host.outboundIP(""), "");
  EXPECT_EQ(host.outboundIP("not-an-address"), "");
}

}  // namespace
}  // namespace tessal::telemetry
