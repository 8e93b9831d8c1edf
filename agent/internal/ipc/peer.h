#pragma once
// Who is at the other end of a local API connection, and whether that peer
// may use the administrative routes.
//
// Admitted: the agent's own user and root, and only from the agent's own pid
// namespace. A process in a container reaches the socket through a bind
// mount and may run as uid 0; the pid namespace tells it apart. The
// namespace is judged from the peer's NSpid line (its pid in each nested
// namespace, outermost first): a peer in our namespace lists exactly as many
// entries as we do, one in a child namespace more. A peer we cannot judge is
// refused.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessal::ipc {

// The NSpid entries of a /proc status or pidfd fdinfo text. Errors: "no NSpid
// line", "malformed NSpid line: <line>" (an empty list or a non-number).
[[nodiscard]] Result<std::vector<long>> parseNSpid(std::string_view statusText);

// What the agent knows about itself, read once.
struct SelfFacts {
  uid_t uid = 0;
  // Number of NSpid entries of the agent; 0 when unknown (every peer is then
  // refused).
  size_t nsDepth = 0;
  // Target of /proc/self/ns/pid, when readable.
  std::optional<std::string> pidNamespace;
};

// What the agent could learn about one peer.
struct PeerFacts {
  // From SO_PEERCRED; nullopt when the query failed.
  std::optional<uid_t> uid;
  pid_t pid = 0;  // 0: not visible from our namespace
  // A text holding the peer's NSpid line (pidfd fdinfo or /proc/<pid>/status),
  // or why it could not be read.
  Result<std::string> statusText = fail("not read");
  // Target of /proc/<pid>/ns/pid, when readable (it needs ptrace access).
  std::optional<std::string> pidNamespace;
};

// Reads the agent's own facts from /proc/self.
SelfFacts readSelfFacts();

// Reads the facts of the peer of a connected unix socket. Prefers
// SO_PEERPIDFD, whose fdinfo describes exactly the process that connected
// even if its pid is reused later; falls back to /proc/<pid>/status.
PeerFacts readPeerFacts(int fd);

// Success when the peer may use the administrative routes; otherwise why not
// (for the debug log; the caller answers with its own text).
[[nodiscard]] Status admitAdmin(const SelfFacts& self, const PeerFacts& peer);

}  // namespace tessal::ipc
