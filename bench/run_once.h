#pragma once
// The test suite runs every benchmark once, to see that it still runs:
// CTest sets TESSAL_BENCH_ONCE and passes --benchmark_min_time=0, so each
// runs one iteration and no figure is read. A benchmark that fixes its
// iterations or its minimum time does so through these, which the suite's
// run overrides (registration happens before main reads any flag).

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace tessal::bench {

inline bool runOnce() {
  const char* once = std::getenv("TESSAL_BENCH_ONCE");
  return once != nullptr && *once != '\0';
}

// n iterations; one in the suite's run.
inline benchmark::IterationCount iterations(benchmark::IterationCount n) { return runOnce() ? 1 : n; }

// How many objects (containers, instances) a benchmark works on: n, or
// `once` in the suite's run, which a shared engine on two cores must bear.
inline int sized(int n, int once) { return runOnce() ? once : n; }

// As ->Apply(atLeast<3>): runs for at least that many seconds; once in the
// suite's run.
template <int Seconds>
void atLeast(benchmark::internal::Benchmark* benchmark) {
  if (runOnce()) {
    benchmark->Iterations(1);
  } else {
    benchmark->MinTime(Seconds);
  }
}

}  // namespace tessal::bench
