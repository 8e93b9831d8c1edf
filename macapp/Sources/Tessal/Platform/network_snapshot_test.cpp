/*
 * Checks isSatisfied against a table of snapshots, each built from links, addresses and routes,
 * and the verdict each should give. Every row but the first changes one part of the working uplink
 * case, and SCOPED_TRACE names the row that fails.
 */
#include "Platform/network_snapshot.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

namespace tessal::app {
namespace {

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// Builds a default route in the main table: the first field is 0 here, where the "no default
// route" row uses 24. The type is unicast unless a row asks for another, such as blackhole.
NetworkSnapshot::Route defaultVia(std::vector<int> outputs, unsigned type = RTN_UNICAST) {
  return {0, type, RT_TABLE_MAIN, std::move(outputs)};
}

TEST(NetworkSnapshotTest, Verdicts) {
  // Interface 1 is loopback, 2 the uplink.
  const std::vector<NetworkSnapshot::Link> links{{1, kUp | IFF_LOOPBACK}, {2, kUp}};
  // Interface 1 has only a host-scope address and 2 a universe-scope one; the link-local row swaps
  // the latter for link scope.
  const std::vector<NetworkSnapshot::Address> addresses{{1, RT_SCOPE_HOST}, {2, RT_SCOPE_UNIVERSE}};
  // The multipath row expects true because hop 2 is addressed, even though hop 3 is not.
  struct Row {
    const char* name;
    NetworkSnapshot snapshot;
    bool want;
  } rows[] = {
      {"an addressed uplink with a default route", {links, addresses, {defaultVia({2})}}, true},
      {"loopback only", {{{1, kUp | IFF_LOOPBACK}}, {{1, RT_SCOPE_HOST}}, {defaultVia({1})}}, false},
      {"no default route", {links, addresses, {{24, RTN_UNICAST, RT_TABLE_MAIN, {2}}}}, false},
      {"uplink down", {{{2, IFF_RUNNING}}, addresses, {defaultVia({2})}}, false},
      {"uplink without carrier", {{{2, IFF_UP}}, addresses, {defaultVia({2})}}, false},
      {"only a link-local address", {links, {{2, RT_SCOPE_LINK}}, {defaultVia({2})}}, false},
      {"a blackhole default", {links, addresses, {defaultVia({2}, RTN_BLACKHOLE)}}, false},
      {"default through an interface without address",
       {{{2, kUp}, {3, kUp}}, addresses, {defaultVia({3})}}, false},
      {"multipath default with one usable hop", {{{2, kUp}, {3, kUp}}, addresses, {defaultVia({3, 2})}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isSatisfied(row.snapshot), row.want);
  }
}

}  // namespace
}  // namespace tessal::app
