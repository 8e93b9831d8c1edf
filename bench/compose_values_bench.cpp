// Placing a compose body's values: N distinct placeholders, each used once,
// must cost in proportion to N (an apply worker renders every change). Run
// with --benchmark_filter=Place and compare the times of the sizes.
// Refusing one large value named 2,000 times must take about as long as
// reading the body, not as long as making the copies: run with
// --benchmark_filter=Refuse (well under a second each).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <string_view>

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

// Hands out a 1 MiB value for every secret.
class LargeSecrets final : public tessal::container::SecretProvider {
 public:
  tessal::Result<std::string> EnsureTemplateSecret(std::stop_token, std::string_view, std::string_view,
                                                   std::string_view, int64_t) override {
    return std::string(size_t{1} << 20, 's');
  }
  tessal::Status DropTemplateSecrets(std::stop_token, std::string_view) override { return {}; }
};

// 2,000 environment entries naming one value of 800 KiB (a configuration
// value) or 1 MiB (a secret).
Spec namedManyTimes(bool secret) {
  Spec spec;
  spec.composeBody = "services:\n  web:\n    image: nginx:1\n    environment:\n";
  const std::string use = secret ? "${secret.large}" : "${cfg.big}";
  for (int i = 0; i < 2000; ++i) spec.composeBody += fmt::format("      V{}: \"{}\"\n", i, use);
  spec.allowUnpinnedImages = true;
  if (secret) {
    spec.secretsSchema = {{.key = "large"}};
  } else {
    spec.config["big"] = std::string(800 * 1024, 'v');
  }
  return spec;
}

void BM_RefuseValueNamedManyTimes(benchmark::State& state) {
  const Spec spec = namedManyTimes(state.range(0) == 1);
  LargeSecrets secrets;
  for (auto _ : state) {
    auto tree = tessal::compose::renderBody({}, spec, "i1", &secrets, {});
    const std::string got = tree ? "rendered" : tree.error().message();
    if (got != "rendered compose body larger than 4194304 bytes") {
      state.SkipWithError(got.c_str());
      break;
    }
  }
}
BENCHMARK(BM_RefuseValueNamedManyTimes)->ArgName("secret")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
