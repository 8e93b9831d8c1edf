/*
 * Probes real sockets. A listening LoopbackServer and a ReservedPort with nothing on it must give
 * reachable and refused through the whole coroutine, with the result resumed on the main thread.
 * The other two tests enter a mount or network namespace on a thread of their own, so the change
 * stays with a thread that then ends. They skip when the system forbids that.
 */
#include "Platform/tcp_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <QThread>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "Core/qt_scheduler.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "tests/support/app/probe_here.h"
#include "tests/support/app/run_task.h"
#include "tests/support/loopback_tcp.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using testing::probeHere;
using testsupport::LoopbackServer;
using testsupport::ReservedPort;

// A listener on ::1 only (the kernel completes connections into its backlog).
struct Ipv6OnlyListener {
  // No accept is ever called: the kernel completes connections into the backlog, which is all a
  // probe needs.
  UniqueFd fd{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  Ipv6OnlyListener() {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof addr;
    // Port 0 lets the kernel pick one. On failure port stays 0, which the localhost test asserts
    // against.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd.get(), 8) != 0) return;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin6_port);
  }
};

// Fails the test with the tool's combined output when it exits non-zero.
void run(const std::vector<std::string>& argv) {
  auto done = runProcess(argv, {.combineOutput = true});
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(done->exitCode, 0) << argv[0] << ": " << done->output;
}

TEST(TcpProbeTest, ClassifiesLoopbackPortsAndDeliversOnTheMainThread) {
  auto scheduler = QtScheduler::create();
  ASSERT_TRUE(scheduler) << scheduler.error().message();
  LoopbackServer listening([](int) {});
  ReservedPort closed;
  struct Row {
    uint16_t port;
    ProbeResult want;
  } rows[] = {{listening.port(), ProbeResult::reachable}, {closed.port(), ProbeResult::refused}};
  for (const Row& row : rows) {
    // Records whether the code after co_await runs on the application's main thread.
    auto probe = [](Scheduler& s, uint16_t port) -> Task<std::pair<ProbeResult, bool>> {
      ProbeResult result = co_await tcpProbe(s, "127.0.0.1", port, 1s);
      co_return std::pair{result, QThread::currentThread() == qApp->thread()};
    };
    auto [result, onMainThread] = testing::runTask(probe(**scheduler, row.port));
    EXPECT_EQ(result, row.want) << "port " << row.port;
    EXPECT_TRUE(onMainThread);
  }
}

// "localhost" answers on whichever loopback a service listens on. This
// machine's hosts file may name only one of them, so the rows run under a
// private mount of one that names both, as desktops ship it.
void probeLocalhostServices(std::string& skipped) {
  // Making all mounts private keeps the bind mount over /etc/hosts from reaching the rest of the
  // system.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    skipped = std::string("no private mount namespace: ") + std::strerror(errno);
    return;
  }
  std::string hosts = ::testing::TempDir() + "tcp-probe-hosts";
  std::ofstream(hosts) << "::1 localhost\n127.0.0.1 localhost\n";
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    skipped = std::string("cannot mount a hosts file: ") + std::strerror(errno);
    return;
  }
  LoopbackServer ipv4Only([](int) {});
  Ipv6OnlyListener ipv6Only;
  ASSERT_NE(ipv6Only.port, 0);
  ReservedPort neither;
  EXPECT_EQ(probeHere("localhost", ipv4Only.port(), 1s), ProbeResult::reachable) << "IPv4 only";
  EXPECT_EQ(probeHere("localhost", ipv6Only.port, 1s), ProbeResult::reachable) << "IPv6 only";
  // Both loopbacks refuse, so refused wins over blocked.
  EXPECT_EQ(probeHere("localhost", neither.port(), 1s), ProbeResult::refused) << "neither";
  // A .invalid name does not resolve, so getaddrinfo fails and the result is blocked.
  EXPECT_EQ(probeHere("no-such-host.invalid", neither.port(), 1s), ProbeResult::blocked) << "unresolved";
}

TEST(TcpProbeTest, LocalhostCountsAServiceOnEitherLoopback) {
  std::string skipped;
  std::thread inNamespace([&] { probeLocalhostServices(skipped); });
  inNamespace.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// In a namespace of its own, a firewall drops the port's packets: no answer
// until the time-out, which is blocked; one rejecting with "no route" is
// blocked at once.
void probeFirewalledPorts(std::string& skipped) {
  if (::unshare(CLONE_NEWNET) != 0) {
    skipped = std::string("no network namespace: ") + std::strerror(errno);
    return;
  }
  // A new network namespace starts with lo down, which would make every probe fail.
  run({"ip", "link", "set", "lo", "up"});
  run({"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "8443", "-j", "DROP"});
  // The rejection arrives as an ICMP error, which classify maps to blocked without waiting for the
  // time-out.
  run({"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "8444", "-j", "REJECT", "--reject-with",
       "icmp-host-unreachable"});

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probeHere("127.0.0.1", 8443, 300ms), ProbeResult::blocked) << "dropped";
  auto took = std::chrono::steady_clock::now() - started;
  // Dropped packets leave the attempt waiting for the whole 300 ms, and it ends well under 5 s.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(probeHere("127.0.0.1", 8444, 5s), ProbeResult::blocked) << "no route";
}

TEST(TcpProbeTest, FirewalledPortsAreBlocked) {
  std::string skipped;
  std::thread inNamespace([&] { probeFirewalledPorts(skipped); });
  inNamespace.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace tessal::app
