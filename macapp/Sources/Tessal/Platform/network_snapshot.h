#pragma once
// What the kernel's routing layer says about this machine's interfaces,
// addresses and routes, read from rtnetlink dump answers, and the verdict
// drawn from it: a path is satisfied when a default route leaves through an
// interface other than loopback that is up, has its carrier and carries an
// address of global scope (a link-local address reaches no router's far side).

#include <cstdint>
#include <span>
#include <vector>

namespace tessal::app {

struct NetworkSnapshot {
  struct Link {
    int index = 0;
    unsigned flags = 0;  // IFF_*
  };
  struct Address {
    int index = 0;
    unsigned scope = 0;  // RT_SCOPE_*
  };
  struct Route {
    unsigned destinationLength = 0;
    unsigned type = 0;  // RTN_*
    uint32_t table = 0;
    std::vector<int> outputs;  // interface indexes, several for a multipath route
  };
  std::vector<Link> links;
  std::vector<Address> addresses;
  std::vector<Route> routes;
};

enum class DumpProgress { more, done, failed };

// Adds the links, addresses and routes one datagram of the answer to dump
// request `sequence` describes; done at the dump's end, failed on an error
// message or on a dump the kernel marks as interrupted by a change (it must
// be read again). Messages of other requests (the rest of an earlier,
// abandoned dump) are skipped.
DumpProgress addDumpDatagram(std::span<const char> datagram, uint32_t sequence, NetworkSnapshot& snapshot);

bool isSatisfied(const NetworkSnapshot& snapshot);

}  // namespace tessal::app
