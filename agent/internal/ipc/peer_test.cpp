/*
 * Tests NSpid parsing and the admission rules table by table, then runs readPeerFacts against real
 * connections. A socketpair back to this process must be admitted; a process in a fresh pid
 * namespace must be refused. The namespace test forks twice, because unshare with CLONE_NEWPID
 * only places later children in the new namespace. A pipe keeps the connecting process alive until
 * the parent has read its facts, and the test skips itself when creating a pid namespace is not
 * permitted.
 */
#include "agent/internal/ipc/peer.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tessal::ipc {
namespace {

TEST(ParseNSpid, Cases) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<long> want;
    const char* error;
  };
  // An empty error string marks a row that must parse; malformed rows expect the whole line,
  // without its line feed, in the message.
  const Row rows[] = {
      {"one namespace", "Name:\tsh\nPid:\t42\nNSpid:\t42\nNSpgid:\t42\n", {42}, ""},
      {"nested twice", "NSpid:\t4012\t77\t1\n", {4012, 77, 1}, ""},
      {"fdinfo of an exited process", "Pid:\t-1\nNSpid:\t-1\n", {-1}, ""},
      {"last line without line feed", "Pid:\t9\nNSpid:\t9\t3", {9, 3}, ""},
      {"NSpgid alone is not NSpid", "NSpgid:\t5\n", {}, "no NSpid line"},
      {"inside another line", "Name:\tNSpid:\t5\n", {}, "no NSpid line"},
      {"empty list", "NSpid:\t\n", {}, "malformed NSpid line: NSpid:\t"},
      {"not a number", "NSpid:\t12\tx3\n", {}, "malformed NSpid line: NSpid:\t12\tx3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parseNSpid(row.text);
    if (*row.error == '\0') {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), row.error);
    }
  }
}

TEST(AdmitAdmin, Decisions) {
  // One NSpid entry plus a namespace link stands for an agent at the outermost level; rows needing
  // a different agent pass their own SelfFacts.
  const SelfFacts self{1000, 1, "pid:[4026531836]"};
  auto peer = [](std::optional<uid_t> uid, pid_t pid, Result<std::string> status,
                 std::optional<std::string> ns = std::nullopt) {
    PeerFacts p;
    p.uid = uid;
    p.pid = pid;
    p.statusText = std::move(status);
    p.pidNamespace = std::move(ns);
    return p;
  };
  struct Row {
    const char* name;
    SelfFacts self;
    PeerFacts peer;
    const char* refusal;  // "" when admitted
  };
  // Refusal rows follow admitAdmin's order of checks; the admitted rows include a missing
  // namespace link and an agent that is itself nested.
  const Row rows[] = {
      {"own user, own namespace", self, peer(1000, 50, "NSpid:\t50\n", "pid:[4026531836]"), ""},
      {"root, own namespace", self, peer(0, 50, "NSpid:\t50\n"), ""},
      {"namespace link unreadable", self, peer(1000, 50, "NSpid:\t50\n", std::nullopt), ""},
      {"agent itself nested", SelfFacts{1000, 2, std::nullopt}, peer(1000, 50, "NSpid:\t50\t3\n"), ""},
      {"another user", self, peer(1001, 50, "NSpid:\t50\n"), "uid 1001 is neither the agent's user nor root"},
      {"credentials unknown", self, peer(std::nullopt, 0, fail("x")), "peer credentials unknown"},
      {"pid not visible", self, peer(0, 0, "NSpid:\t0\n"), "peer pid unknown"},
      {"root in a container", self, peer(0, 50, "NSpid:\t50\t1\n"), "peer runs in another pid namespace"},
      {"own user in a container", self, peer(1000, 50, "NSpid:\t50\t7\n"), "peer runs in another pid namespace"},
      {"namespace links differ", self, peer(0, 50, "NSpid:\t50\n", "pid:[4026532000]"),
       "peer runs in another pid namespace"},
      {"peer exited", self, peer(0, 50, "Pid:\t-1\nNSpid:\t-1\n"), "peer pid 50 not found in its status"},
      {"status unreadable", self, peer(0, 50, fail("open /proc/50/status: no such file or directory")),
       "read peer status: open /proc/50/status: no such file or directory"},
      {"status without NSpid", self, peer(0, 50, "Pid:\t50\n"), "read peer status: no NSpid line"},
      {"own namespace unknown", SelfFacts{1000, 0, std::nullopt}, peer(1000, 50, "NSpid:\t50\n"),
       "own pid namespace unknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = admitAdmin(row.self, row.peer);
    if (*row.refusal == '\0') {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), row.refusal);
    }
  }
}

TEST(PeerFacts, OwnProcessIsAdmitted) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SelfFacts self = readSelfFacts();
  // Every process has at least its own NSpid entry, so 0 here would mean /proc/self/status was not
  // read.
  EXPECT_GE(self.nsDepth, 1u);
  PeerFacts peer = readPeerFacts(fds[0]);
  // A socketpair's peer is this very process, so SO_PEERCRED reports our own pid and uid.
  EXPECT_EQ(peer.pid, ::getpid());
  EXPECT_EQ(peer.uid, ::getuid());
  EXPECT_TRUE(admitAdmin(self, peer).has_value());
  ::close(fds[0]);
  ::close(fds[1]);
}

// A process in a new pid namespace (as in a container) connects to a real
// socket; its uid may be ours, its namespace is not.
TEST(PeerFacts, ProcessInChildPidNamespaceIsRefused) {
  // The directory name carries our pid so concurrent test runs do not share a socket path.
  auto dir = std::filesystem::temp_directory_path() / ("ipc-peer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "s.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Bound and listening before fork, so the inner process can connect immediately.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  // The middle process closes the write end before forking again, so only the parent holds it;
  // closing it later gives the inner poll its end-of-file.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[1]);
    // Exit codes: 2 = no right to make a namespace.
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
    // unshare moved only future children into the new namespace, so this fork creates pid 1 there,
    // which shows one NSpid entry more than this test process.
    pid_t inner = ::fork();
    if (inner == 0) {
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      // Exit code 3 marks a failed connect.
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      // Stay alive until the parent has judged us (bounded: as the first
      // process of its namespace this one ignores plain signals).
      pollfd wait{ready[0], POLLIN, 0};
      (void)::poll(&wait, 1, 10000);
      ::_exit(0);
    }
    // The middle process passes on the inner exit code, or 4 if the inner process did not exit
    // normally.
    int st = 0;
    ::waitpid(inner, &st, 0);
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 4);
  }
  ::close(ready[0]);

  pollfd p{listener, POLLIN, 0};
  // Waits up to five seconds for the inner connect; if none arrives, peer stays default and the
  // assertion below fails after cleanup.
  bool connected = ::poll(&p, 1, 5000) == 1;
  PeerFacts peer;
  if (connected) {
    int conn = ::accept(listener, nullptr, nullptr);
    // Read while the inner process still waits on the pipe, so its status or fdinfo shows a live
    // process rather than -1.
    peer = readPeerFacts(conn);
    ::close(conn);
  }
  ::close(ready[1]);
  // Closing the write end above lets the inner process leave its poll, so this wait ends without
  // running to the ten-second bound.
  int st = 0;
  ::waitpid(child, &st, 0);
  ::close(listener);
  // Cleanup comes before the skip and the assertions, so the socket directory is removed on every
  // path.
  std::filesystem::remove_all(dir);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 2) GTEST_SKIP() << "no permission to create a pid namespace here";
  ASSERT_TRUE(connected);

  // The uid matches ours, so only a namespace check can produce the refusal asserted below.
  EXPECT_EQ(peer.uid, ::getuid());
  auto verdict = admitAdmin(readSelfFacts(), peer);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().message(), "peer runs in another pid namespace");
}

}  // namespace
}  // namespace tessal::ipc
