// The hosting poll's main-thread work: decoding an answer of 1,000
// instances with their services, then every health and short name.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "Models/cloud_request.h"
#include "Models/hosting_client.h"

namespace {

using tessal::app::CloudOutcome;
using tessal::app::HostingClient;

// Builds a JSON array of count instances: row i gets id row-i and instance id blog- plus i in five
// hex digits (i=26 gives blog-0001a), is installing when i is a multiple of 7, and has an
// unhealthy db service when i is a multiple of 11, so row 0 is both; the cache service carries no
// health.
QByteArray answer(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    // A comma before every element but the first, so a count of 0 yields [].
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"id":"row-{0}","instance_id":"blog-{0:05x}","template_id":"blog","version":"1.2.3",)"
        R"("desired_state":"installed","observed_state":"{1}","created_at":"2026-01-01T00:00:00Z",)"
        R"("runtime_type":"container","services_status":[)"
        R"({{"service":"web","name":"Web","state":"running","health":"healthy"}},)"
        R"({{"service":"db","name":"Database","state":"running","health":"{2}"}},)"
        R"({{"service":"cache","name":"Cache","state":"running"}}]}})",
        i, i % 7 == 0 ? "installing" : "installed", i % 11 == 0 ? "unhealthy" : "healthy");
  }
  return QByteArray::fromStdString(out + "]");
}

void BM_HostingAnswer(benchmark::State& state) {
  // The body is built once outside the timed loop; state.range(0) is the instance count set by
  // Arg.
  const CloudOutcome outcome = CloudOutcome::answer(200, answer(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto instances = HostingClient::instancesOutcome(outcome);
    if (!instances) state.SkipWithError("decode failed");
    size_t names = 0;
    int errors = 0;
    for (const auto& instance : *instances) {
      // The bool adds 1 for each instance whose health is error.
      errors += instance.health() == tessal::app::HostingInstance::Health::error;
      names += instance.shortName().size();
    }
    // Uses the sums so the decode and the derived values are not optimised away.
    benchmark::DoNotOptimize(errors);
    benchmark::DoNotOptimize(names);
  }
  state.counters["bytes"] = static_cast<double>(outcome.body.size());
}
BENCHMARK(BM_HostingAnswer)->Arg(1000)->Unit(benchmark::kMillisecond);

// The parts on their own: parsing the JSON text, and the derived values.
void BM_ParseOnly(benchmark::State& state) {
  const QByteArray body = answer(1000);
  // Times only the JSON parse, without turning it into instances.
  for (auto _ : state) benchmark::DoNotOptimize(tessal::app::parseBody(body));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_DerivedOnly(benchmark::State& state) {
  // Decoded once before the loop, so only shortName and health are timed.
  auto instances = HostingClient::instancesOutcome(CloudOutcome::answer(200, answer(1000)));
  for (auto _ : state) {
    size_t names = 0;
    // Health is added as an int so its computation is kept.
    for (const auto& instance : *instances) names += instance.shortName().size() + int(instance.health());
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(BM_DerivedOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
