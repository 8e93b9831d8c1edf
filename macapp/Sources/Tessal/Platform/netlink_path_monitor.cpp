#include "Platform/netlink_path_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/network_snapshot.h"

namespace tessal::app {

namespace {

constexpr unsigned kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
// A dump the kernel marks as interrupted by a change is read again, a few
// times at most: changes keep coming as events anyway.
constexpr int kDumpAttempts = 3;

UniqueFd openNetlink(unsigned groups) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (groups ? SOCK_NONBLOCK : 0), NETLINK_ROUTE));
  if (!fd) return fd;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fd.reset();
  return fd;
}

bool dumpInto(int fd, uint16_t type, uint32_t sequence, NetworkSnapshot& snapshot) {
  // The request's family-specific header is zero (AF_UNSPEC: every family);
  // rtmsg is the largest of the three the types expect.
  struct {
    nlmsghdr header;
    rtmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  if (::send(fd, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    switch (addDumpDatagram({buffer.data(), static_cast<size_t>(got)}, sequence, snapshot)) {
      case DumpProgress::more:
        continue;
      case DumpProgress::done:
        return true;
      case DumpProgress::failed:
        return false;
    }
  }
}

std::optional<bool> readVerdict(int fd, uint32_t& sequence) {
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    NetworkSnapshot snapshot;
    bool complete = true;
    for (uint16_t type : {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE}) {
      if (complete) complete = dumpInto(fd, type, ++sequence, snapshot);
    }
    if (complete) return isSatisfied(snapshot);
  }
  return std::nullopt;
}

// Reads every queued event; what they say is read again by the next dump.
// An overrun (ENOBUFS) lost some, which the dump makes up for. False on
// any other failure, which would make poll report the socket forever.
bool drain(int fd) {
  char buffer[8192];
  while (true) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got >= 0 || errno == EINTR || errno == ENOBUFS) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

NetlinkPathMonitor::NetlinkPathMonitor() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NetlinkPathMonitor::~NetlinkPathMonitor() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void NetlinkPathMonitor::start(Handler handler) {
  if (thread_.joinable() || !wake_) return;
  thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
}

void NetlinkPathMonitor::run(Handler handler) {
  // Listening starts before the first dump, so no change falls between.
  UniqueFd events = openNetlink(kGroups);
  UniqueFd dumps = openNetlink(0);
  if (!events || !dumps) return;
  uint32_t sequence = 0;
  std::optional<bool> delivered;
  while (true) {
    auto verdict = readVerdict(dumps.get(), sequence);
    if (verdict && verdict != delivered) {
      delivered = verdict;
      handler(*verdict);
    }
    pollfd watched[2] = {{events.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int ready = ::poll(watched, 2, -1);
    if (ready < 0 && errno != EINTR) return;
    if (watched[1].revents != 0) return;
    if (!drain(events.get())) return;
  }
}

}  // namespace tessal::app
