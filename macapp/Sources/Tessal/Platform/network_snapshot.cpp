/*
 * Parses rtnetlink dump answers into a NetworkSnapshot and decides from it whether a default route
 * has a usable way out. addDumpDatagram walks one received datagram message by message. It keeps
 * only messages of the current request's sequence and appends their links, addresses and routes.
 * addRoute takes a route's table and output interfaces from its attributes, including each hop of
 * a multipath route. Lengths from the kernel are checked against the bytes left before use, and
 * structures are copied out with memcpy.
 */
#include "Platform/network_snapshot.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

namespace tessal::app {

namespace {

// Copies a kernel structure out of the datagram: the bytes carry no
// alignment promise a C++ object could rely on.
template <class T>
T readAt(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Calls fn(type, payload, length) for each attribute in [at, at + length).
template <class Fn>
void forEachAttribute(const char* at, size_t length, Fn fn) {
  while (length >= sizeof(rtattr)) {
    auto attribute = readAt<rtattr>(at);
    // A length shorter than the header, or one past the buffer, ends the walk; the remaining
    // attributes are dropped rather than read out of bounds.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length) return;
    fn(attribute.rta_type, at + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
    // Steps by the aligned length but never past the end: an attribute of length 5 advances 8
    // bytes, or fewer if fewer remain.
    size_t step = std::min<size_t>(RTA_ALIGN(attribute.rta_len), length);
    at += step;
    length -= step;
  }
}

void addRoute(const char* body, size_t length, NetworkSnapshot& snapshot) {
  if (length < sizeof(rtmsg)) return;
  auto header = readAt<rtmsg>(body);
  // The table starts as the rtmsg byte; an RTA_TABLE attribute replaces it with its 32-bit value
  // when present.
  NetworkSnapshot::Route route{header.rtm_dst_len, header.rtm_type, header.rtm_table, {}};
  // Attributes begin after the aligned rtmsg; the min keeps the remaining length from wrapping
  // below zero.
  forEachAttribute(body + NLMSG_ALIGN(sizeof(rtmsg)), length - std::min(length, size_t{NLMSG_ALIGN(sizeof(rtmsg))}),
                   [&](unsigned type, const char* payload, size_t size) {
                     if (type == RTA_TABLE && size >= sizeof(uint32_t)) route.table = readAt<uint32_t>(payload);
                     if (type == RTA_OIF && size >= sizeof(int)) route.outputs.push_back(readAt<int>(payload));
                     if (type != RTA_MULTIPATH) return;
                     // RTA_MULTIPATH holds rtnexthop entries back to back, and each adds its
                     // interface index. A bad hop length stops the walk but keeps the hops already
                     // read.
                     while (size >= sizeof(rtnexthop)) {
                       auto hop = readAt<rtnexthop>(payload);
                       if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > size) break;
                       route.outputs.push_back(hop.rtnh_ifindex);
                       size_t step = std::min<size_t>(RTNH_ALIGN(hop.rtnh_len), size);
                       payload += step;
                       size -= step;
                     }
                   });
  snapshot.routes.push_back(std::move(route));
}

}  // namespace

DumpProgress addDumpDatagram(std::span<const char> datagram, uint32_t sequence, NetworkSnapshot& snapshot) {
  const char* at = datagram.data();
  size_t left = datagram.size();
  while (left >= sizeof(nlmsghdr)) {
    auto header = readAt<nlmsghdr>(at);
    // A bad message length leaves the rest of the datagram unreadable, so the whole dump fails.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > left) return DumpProgress::failed;
    size_t step = std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), left);
    const char* body = at + NLMSG_HDRLEN;
    const size_t length = header.nlmsg_len - NLMSG_HDRLEN;
    // The position moves on before the sequence check, so a skipped message of an earlier request
    // is still stepped over.
    at += step;
    left -= step;
    if (header.nlmsg_seq != sequence) continue;
    // One interrupted message spoils the whole answer, so the caller requests the dump again.
    if (header.nlmsg_flags & NLM_F_DUMP_INTR) return DumpProgress::failed;
    switch (header.nlmsg_type) {
      case NLMSG_DONE:
        return DumpProgress::done;
      case NLMSG_ERROR:
        return DumpProgress::failed;
      case RTM_NEWLINK:
        if (length >= sizeof(ifinfomsg)) {
          auto link = readAt<ifinfomsg>(body);
          snapshot.links.push_back({link.ifi_index, link.ifi_flags});
        }
        break;
      case RTM_NEWADDR:
        if (length >= sizeof(ifaddrmsg)) {
          auto address = readAt<ifaddrmsg>(body);
          snapshot.addresses.push_back({static_cast<int>(address.ifa_index), address.ifa_scope});
        }
        break;
      case RTM_NEWROUTE:
        addRoute(body, length, snapshot);
        break;
      default:
        break;
    }
  }
  // The datagram ran out before NLMSG_DONE, so the caller must receive the next one.
  return DumpProgress::more;
}

bool isSatisfied(const NetworkSnapshot& snapshot) {
  auto usable = [&](int index) {
    bool linkUp = std::ranges::any_of(snapshot.links, [&](const NetworkSnapshot::Link& link) {
      // Loopback never counts, and a link needs both IFF_UP and IFF_RUNNING, so an interface that
      // is up but has no carrier gives false.
      return link.index == index && (link.flags & IFF_UP) && (link.flags & IFF_RUNNING) &&
             !(link.flags & IFF_LOOPBACK);
    });
    bool addressed = std::ranges::any_of(snapshot.addresses, [&](const NetworkSnapshot::Address& address) {
      // Only universe scope counts; a link-local or host-scope address alone leaves the interface
      // unusable.
      return address.index == index && address.scope == RT_SCOPE_UNIVERSE;
    });
    return linkUp && addressed;
  };
  // For example, a unicast route with destination length 0 in the main table through index 2
  // satisfies only if link 2 is up, running, not loopback and holds a universe-scope address. A
  // /24 route through the same link never does.
  return std::ranges::any_of(snapshot.routes, [&](const NetworkSnapshot::Route& route) {
    // The local table holds this machine's own addresses, never a way out;
    // blackhole and unreachable defaults lead nowhere either.
    return route.destinationLength == 0 && route.type == RTN_UNICAST && route.table != RT_TABLE_LOCAL &&
           std::ranges::any_of(route.outputs, usable);
  });
}

}  // namespace tessal::app
