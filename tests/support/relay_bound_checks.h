#pragma once
// The checks every forwarder that keeps a RelayBound passes, shared by the
// tests of the agent's and the app's: each takes the targets below and a way
// to connect through the forwarder under test. Header-only.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/loopback_tcp.h"

namespace tessal::testsupport {

// A new connection through the forwarder to the target listening on
// `targetPort`.
using ConnectThrough = std::function<UniqueFd(uint16_t targetPort)>;

// Sends text and reads it back through an echoing target.
inline bool echoes(int fd, std::string_view text) {
  return sendAll(fd, text) && readBytes(fd, text.size(), std::chrono::seconds(10)) == text;
}

// For a forwarder bounded to two connections: a third is closed as soon as
// it is accepted, without reaching `echoing`, while those admitted before go
// on relaying; once one of them ends its place is free again.
inline void expectConnectionsOverTheBoundClosedAtOnce(const LoopbackServer& echoing, const ConnectThrough& connect) {
  auto first = connect(echoing.port());
  auto second = connect(echoing.port());
  ASSERT_TRUE(echoes(first.get(), "one"));
  ASSERT_TRUE(echoes(second.get(), "two"));

  auto excess = connect(echoing.port());
  ASSERT_TRUE(excess);
  sendAll(excess.get(), "three");
  bool ended = false;
  EXPECT_EQ(readToEnd(excess.get(), std::chrono::seconds(10), &ended), "");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(echoes(first.get(), "still relayed"));
  EXPECT_EQ(echoing.accepted(), 2);

  second.reset();
  EXPECT_TRUE(eventually(
      [&] {
        auto again = connect(echoing.port());
        return again && echoes(again.get(), "again");
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20)));
}

// Targets for a forwarder whose idle limit is `idle`.
struct IdleTargets {
  explicit IdleTargets(std::chrono::milliseconds idleLimit) : idle(idleLimit) {}

  std::chrono::milliseconds idle;
  LoopbackServer echoing{echo};
  // Twenty bytes, one every tenth of the limit, to a client that sends none.
  LoopbackServer streaming{[this](int fd) {
    for (int i = 0; i < 20; ++i) {
      sendAll(fd, ".");
      std::this_thread::sleep_for(idle / 10);
    }
  }};
  // Writes until a write fails, then says so.
  std::atomic<bool> cut = false;
  LoopbackServer flooding{[this](int fd) {
    const std::string chunk(64 * 1024, 'x');
    while (sendAll(fd, chunk)) {
    }
    cut = true;
  }};
};

// A connection on which nothing moves either way for the idle limit is
// closed, and so is one whose client stops reading (the target's writes
// fail); one on which the target streams to a silent client stays open,
// though its other direction is quiet all along.
inline void expectIdleConnectionsClosed(IdleTargets& targets, const ConnectThrough& connect) {
  auto silent = connect(targets.echoing.port());
  ASSERT_TRUE(echoes(silent.get(), "hello"));
  auto stalled = connect(targets.flooding.port());
  ASSERT_TRUE(stalled);
  auto listening = connect(targets.streaming.port());
  ASSERT_TRUE(listening);
  EXPECT_EQ(readBytes(listening.get(), 20, std::chrono::seconds(10)), std::string(20, '.'));

  bool ended = false;
  EXPECT_EQ(readToEnd(silent.get(), std::chrono::seconds(10), &ended), "");
  EXPECT_TRUE(ended) << "the silent connection is still open";
  EXPECT_TRUE(eventually([&] { return targets.cut.load(); })) << "the stalled connection is still relayed";
}

}  // namespace tessal::testsupport
