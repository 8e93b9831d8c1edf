// Placing a compose body's values: N distinct placeholders, each used once,
// must cost in proportion to N (an apply worker renders every change). Run
// with --benchmark_filter=Place and compare the times of the sizes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>

#include "agent/internal/runtime/compose/render.h"

namespace {

using tessal::compose::Spec;

Spec specWith(int placeholders) {
  Spec spec;
  spec.composeBody = "services:\n  web:\n    image: nginx:1\n    environment:\n";
  for (int i = 0; i < placeholders; ++i) {
    spec.composeBody += fmt::format("      K{0}: \"${{cfg.k{0}}}\"\n", i);
    spec.config[fmt::format("k{}", i)] = fmt::format("value {}", i);
  }
  spec.primaryService = "web";
  spec.primaryPort = 80;
  spec.imageDigests = {{"nginx:1", "sha256:" + std::string(64, 'a')}};
  return spec;
}

void BM_PlaceDistinctPlaceholders(benchmark::State& state) {
  const Spec spec = specWith(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tree = tessal::compose::renderBody({}, spec, "i1", nullptr, {});
    if (!tree) {
      fmt::print(stderr, "render: {}\n", tree.error().message());
      std::abort();
    }
    benchmark::DoNotOptimize(tree);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PlaceDistinctPlaceholders)
    ->RangeMultiplier(2)
    ->Range(10'000, 80'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
