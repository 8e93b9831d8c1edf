#pragma once
// A TCP listener under test, run in a forked child whose descriptor table is
// full: clients connect, so the listening socket is readable while every
// accept fails with EMFILE. Measures the child's processor time over one
// second (a loop that retries at once spins through all of it), then frees
// a few descriptors and checks that the listener serves again: a new client
// sends "ping" through it to an echoing target the test provides.
//
// The child uses nothing of the test framework and leaves with _exit; the
// listener it starts is never stopped. Header-only.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/loopback_tcp.h"

namespace tessal::testsupport {

struct StarvedListener {
  std::string failure;  // empty when the run went through
  std::chrono::microseconds cpu{};
  bool servedAfterwards = false;
};

namespace detail {

inline std::chrono::microseconds processCpu() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// Descriptor numbers below this are taken before the listener starts, and
// the limit is then lowered to it: every descriptor the listener holds or
// frees later lies above the limit, so none of them can be reused.
constexpr int kTableSize = 64;

// The child's part; returns the record the parent reads.
inline StarvedListener starve(const std::function<bool()>& startListener, const std::string& host, uint16_t port) {
  StarvedListener out;
  std::vector<int> placeholders;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    if (fd >= kTableSize) {
      ::close(fd);
      break;
    }
    placeholders.push_back(fd);
  }
  if (!startListener()) return {.failure = "the listener did not start"};
  // Two clients: an accept already blocked holds a descriptor from before
  // and takes the first; the second stays pending.
  UniqueFd clients[2] = {UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                         UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = kTableSize;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return {.failure = "setrlimit"};
  if (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0 || errno != EMFILE) return {.failure = "the table is not full"};

  sockaddr_in addr = ipv4Address(host, port);
  for (const UniqueFd& client : clients) {
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return {.failure = "connect to the listener failed"};
    }
  }
  auto before = processCpu();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  out.cpu = processCpu() - before;

  for (int i = 0; i < 16 && !placeholders.empty(); ++i) {
    ::close(placeholders.back());
    placeholders.pop_back();
  }
  // A new client: the first may have been taken and turned away.
  UniqueFd fresh = connectTcp(host, port);
  out.servedAfterwards = fresh && sendAll(fresh.get(), "ping") &&
                         readBytes(fresh.get(), 4, std::chrono::seconds(10)) == "ping";
  return out;
}

}  // namespace detail

inline StarvedListener runWithFullDescriptorTable(const std::function<bool()>& startListener, const std::string& host,
                                                  uint16_t port) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {.failure = "pipe"};
  pid_t pid = ::fork();
  if (pid < 0) return {.failure = "fork"};
  if (pid == 0) {
    ::close(report[0]);
    StarvedListener got = detail::starve(startListener, host, port);
    std::string line = got.failure.empty()
                           ? std::to_string(got.cpu.count()) + " " + (got.servedAfterwards ? "served" : "silent")
                           : "failed " + got.failure;
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string line;
  char buffer[256];
  auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{report[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(report[0]);
  ::kill(pid, SIGKILL);  // a child that hangs
  ::waitpid(pid, nullptr, 0);

  if (line.empty()) return {.failure = "the child reported nothing"};
  if (line.starts_with("failed ")) return {.failure = line.substr(7)};
  StarvedListener out;
  size_t space = line.find(' ');
  out.cpu = std::chrono::microseconds(std::stoll(line.substr(0, space)));
  out.servedAfterwards = line.substr(space + 1) == "served";
  return out;
}

}  // namespace tessal::testsupport
