#pragma once
// Waiting on real time for a state a test means, bounded. Bounds are scaled
// by TESSAL_TEST_TIMEOUT_FACTOR (scripts/test sets 3), so a busy machine gets
// more time; a test that passes never waits for the bound.

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tessal::testsupport {

inline std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  const char* f = std::getenv("TESSAL_TEST_TIMEOUT_FACTOR");
  int factor = f != nullptr ? std::atoi(f) : 1;
  return d * (factor > 0 ? factor : 1);
}

// Polls condition until it holds (true) or the scaled bound has passed (false).
// A condition that runs a program or opens a connection polls less often.
template <class F>
bool eventually(F condition, std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  auto deadline = std::chrono::steady_clock::now() + scaled(bound);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace tessal::testsupport
