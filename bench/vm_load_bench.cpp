// One pass of the VM load monitor against the real engine with 20 running
// containers (2 in the test suite's run): the main thread's processor time per pass (decoding and the
// sums; the requests run off it), with the pass's wall time beside it.
// Run as a user of the engine; it makes and removes its own containers.

#include <benchmark/benchmark.h>
#include <time.h>

#include <QCoreApplication>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "Core/qt_scheduler.h"
#include "Platform/volume_space.h"
#include "Stack/vm_load_monitor.h"
#include "bench/run_once.h"

namespace {

using tessal::app::QtScheduler;
using tessal::app::Task;
using tessal::app::VMLoadMonitor;

const int kContainers = tessal::bench::sized(20, 2);

const std::string& runTag() {
  static const std::string tag = fmt::format("tessal-load-bench-{}", ::getpid());
  return tag;
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

double threadSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_LoadPass(benchmark::State& state) {
  auto scheduler = QtScheduler::create();
  if (!scheduler) {
    state.SkipWithError("no scheduler");
    return;
  }
  VMLoadMonitor monitor(**scheduler, tessal::app::volumeSpace, "/var/run/docker.sock");
  double wall = 0;
  for (auto _ : state) {
    bool done = false;
    auto pass = [](VMLoadMonitor& m, bool& finished) -> Task<void> {
      co_await m.refresh();
      finished = true;
    };
    const double cpuStart = threadSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    pass(monitor, done);
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    state.SetIterationTime(threadSeconds() - cpuStart);
  }
  if (monitor.memUsed().value_or(0) <= 0) state.SkipWithError("no memory figure: are the containers running?");
  state.counters["wall_ms"] = benchmark::Counter(wall * 1000, benchmark::Counter::kAvgIterations);
}
// A pass waits on the engine's statistics (about 2 s per container), so
// few rounds.
BENCHMARK(BM_LoadPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(tessal::bench::iterations(3));

// The part of the main thread's share that is decoding: one container's
// statistics as the engine sent them.
void BM_DecodeStats(benchmark::State& state) {
  auto list = tessal::app::DockerAPIClient::rawGet("/var/run/docker.sock", "/containers/json");
  auto containers = list ? tessal::app::decodeDocker<std::vector<tessal::app::DockerContainer>>(*list)
                         : tessal::Result<std::vector<tessal::app::DockerContainer>>(tessal::fail("no list"));
  if (!containers || containers->empty()) {
    state.SkipWithError("no running container");
    return;
  }
  auto body = tessal::app::DockerAPIClient::rawGet("/var/run/docker.sock",
                                                   "/containers/" + containers->front().id + "/stats?stream=false");
  if (!body) {
    state.SkipWithError("no statistics");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(tessal::app::decodeDocker<tessal::app::ContainerStats>(*body));
  state.counters["bytes"] = static_cast<double>(body->size());
}
BENCHMARK(BM_DecodeStats)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::string image = runTag() + ":img";
  if (!shell(fmt::format("'{}/tests/fixtures/docker/make-busybox-image' {}", TESSAL_SOURCE_DIR, image))) return 1;
  bool ready = true;
  for (int i = 0; i < kContainers && ready; ++i) {
    ready = shell(fmt::format("docker run -d --name {}-{} {} >/dev/null", runTag(), i, image));
  }
  if (ready) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  shell(fmt::format("docker ps -aq --filter name=^{}- | xargs -r docker rm -f >/dev/null", runTag()));
  shell(fmt::format("docker image rm -f {} >/dev/null", image));
  return ready ? 0 : 1;
}
