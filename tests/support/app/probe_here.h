#pragma once
// The app's TCP probe run on the calling thread: the fake scheduler runs the
// attempt inline, so it runs in that thread's network namespace (a test's
// own, made with unshare(CLONE_NEWNET) on a thread of its own).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "Platform/tcp_probe.h"
#include "tests/support/app/fake_scheduler.h"

namespace tessal::app::testing {

inline ProbeResult probeHere(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  FakeScheduler scheduler;
  std::optional<ProbeResult> out;
  auto collect = [](Task<ProbeResult> probe, std::optional<ProbeResult>& result) -> Task<void> {
    result = co_await probe;
  };
  collect(tcpProbe(scheduler, host, port, timeout), out);
  scheduler.runPending();
  EXPECT_TRUE(out.has_value());
  return out.value_or(ProbeResult::reachable);
}

}  // namespace tessal::app::testing
