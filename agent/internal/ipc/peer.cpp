/*
 * Gathers credentials and pid-namespace evidence for the agent itself and for a unix-socket peer,
 * then decides whether that peer may use the administrative routes. readSelfFacts and
 * readPeerFacts only collect facts; admitAdmin judges them in a fixed order (uid, then pid, then
 * namespace) and refuses whenever a needed fact is missing. parseNSpid serves both sides, so the
 * agent's entry count and the peer's are measured the same way.
 */
#include "agent/internal/ipc/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include <fmt/format.h>

#include "common/lines.h"
#include "common/os_error.h"
#include "common/read_file.h"

// Linux 6.5 and later; older C library headers lack the name.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tessal::ipc {
namespace {

// Returns nullopt on failure or an empty target; readlink does not NUL-terminate, so the count it
// returns bounds the copy.
std::optional<std::string> readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

Result<std::vector<long>> parseNSpid(std::string_view statusText) {
  std::string_view line;
  Lines lines(statusText);
  for (std::string_view candidate; lines.next(candidate);) {
    if (candidate.starts_with("NSpid:")) {
      line = candidate;
      break;
    }
  }
  if (line.empty()) return fail("no NSpid line");

  std::vector<long> pids;
  // Skips the six characters of "NSpid:"; the rest is whitespace-separated numbers, e.g.
  // "NSpid:<tab>4012<tab>77<tab>1" yields {4012, 77, 1}.
  std::string_view rest = line.substr(6);
  while (!rest.empty()) {
    size_t skip = rest.find_first_not_of(" \t");
    if (skip == std::string_view::npos) break;
    rest.remove_prefix(skip);
    size_t len = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, len);
    long pid = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
    // The whole word must parse: "x3" fails outright and "12x" stops early, and both are rejected
    // rather than cut short.
    if (ec != std::errc() || ptr != word.data() + word.size()) {
      return fail(fmt::format("malformed NSpid line: {}", line));
    }
    pids.push_back(pid);
    rest.remove_prefix(word.size());
  }
  // A line with only whitespace after the colon ends the loop with no entries and lands here.
  if (pids.empty()) return fail(fmt::format("malformed NSpid line: {}", line));
  return pids;
}

SelfFacts readSelfFacts() {
  SelfFacts self;
  self.uid = ::getuid();
  if (auto status = readFile("/proc/self/status")) {
    // nsDepth stays 0 when the status cannot be read or parsed, which makes admitAdmin refuse
    // every peer.
    if (auto pids = parseNSpid(*status)) self.nsDepth = pids->size();
  }
  self.pidNamespace = readLink("/proc/self/ns/pid");
  return self;
}

PeerFacts readPeerFacts(int fd) {
  PeerFacts peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    peer.statusText = fail(osError("getsockopt", "SO_PEERCRED", errno));
    return peer;
  }
  peer.uid = cred.uid;
  peer.pid = cred.pid;
  // A pid of 0 means the peer is outside our view; statusText then keeps its "not read" error.
  if (peer.pid <= 0) return peer;

  int pidfd = -1;
  len = sizeof pidfd;
  // pidfd is filled only where the kernel supports SO_PEERPIDFD; when the call fails, the peer's
  // status is read by pid instead. The pidfd is closed once its fdinfo is read.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
    peer.statusText = readFile(fmt::format("/proc/self/fdinfo/{}", pidfd));
    ::close(pidfd);
  } else {
    peer.statusText = readFile(fmt::format("/proc/{}/status", peer.pid));
  }
  // Looked up by pid on both paths; it stays nullopt when the link cannot be read.
  peer.pidNamespace = readLink(fmt::format("/proc/{}/ns/pid", peer.pid));
  return peer;
}

Status admitAdmin(const SelfFacts& self, const PeerFacts& peer) {
  // Each refusal returns its own message; a root peer passes the uid check but must still pass
  // every namespace check below.
  if (!peer.uid) return fail("peer credentials unknown");
  if (*peer.uid != self.uid && *peer.uid != 0) {
    return fail(fmt::format("uid {} is neither the agent's user nor root", *peer.uid));
  }
  if (peer.pid <= 0) return fail("peer pid unknown");
  if (self.nsDepth == 0) return fail("own pid namespace unknown");
  if (!peer.statusText) return fail(wrap("read peer status", peer.statusText.error()));
  auto pids = parseNSpid(*peer.statusText);
  if (!pids) return fail(wrap("read peer status", pids.error()));
  // An exited peer shows -1, an invisible one 0; a first entry other than
  // the pid we were given means /proc is not our namespace's view.
  if (pids->front() != peer.pid) return fail(fmt::format("peer pid {} not found in its status", peer.pid));
  // Equal counts mean the same nesting level. With self at depth 1, a containerised peer showing
  // 50 then 1 has two entries and is refused.
  if (pids->size() != self.nsDepth) return fail("peer runs in another pid namespace");
  // A second, independent check, skipped when either link could not be read.
  if (self.pidNamespace && peer.pidNamespace && *self.pidNamespace != *peer.pidNamespace) {
    return fail("peer runs in another pid namespace");
  }
  return {};
}

}  // namespace tessal::ipc
