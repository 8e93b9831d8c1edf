// The app starting its agent: AgentManager.start up to the agent's local
// API answering GET /v1/health on "agent-v2.sock", with the build's own
// tessal-agent in a fake bundle, a fresh HOME (an empty store) each time.
// Aims: under 150 ms in all, of which the app's own share (the stray-agent
// scan, writing agent.yml, the spawn: the start call itself) under 10 ms.
//
// Counters (milliseconds, mean per start):
//   total_ms        start called → health answered
//   app_ms          the start call itself
//   kill_scan_ms    one stray-agent scan on its own
//   config_write_ms one agent.yml write on its own
//
// Nothing leaves the machine: the cloud address is a closed loopback port,
// the agent's public-address and outbound probes stay at their empty
// defaults, and its Docker socket does not exist (an agent with an empty
// store would take the machine's managed containers for its own leftovers).
// The stray-agent scan ends every bundle's agent on this machine: run it
// under the lock the integration tests share, e.g.
//   flock /tmp/tessal-docker.lock build/bench/app_agent_start_bench

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Stack/agent_manager.h"
#include "bench/run_once.h"
#include "common/atomic_file.h"
#include "common/unixhttp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessal::app::AgentConfig;
using tessal::app::AgentManager;
using tessal::app::Places;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

fs::path makeTempDir(const char* stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
  return ::mkdtemp(pattern.data());
}

// A bundle holding the build's agent, made once.
const fs::path& bundle() {
  static const fs::path path = [] {
    auto dir = makeTempDir("agent_start_bench") / "Tessal.app";
    fs::create_directories(dir / "Contents/Helpers");
    fs::copy_file(TESSAL_AGENT_BIN, dir / "Contents/Helpers/tessal-agent");
    return dir;
  }();
  return path;
}

bool healthAnswers(const fs::path& socket) {
  if (!fs::exists(socket)) return false;
  tessal::unixhttp::Client client(socket.string(), {.connectTimeout = 1000ms, .totalTimeout = 1000ms, .host = "agent"});
  auto answer = client.send({.method = "GET", .target = "/v1/health"});
  return answer && answer->status == 200;
}

void BM_AgentStartToHealth(benchmark::State& state) {
  ::unsetenv("TESSAL_PUBLIC_IP_SERVICES");
  ::unsetenv("TESSAL_OUTBOUND_PROBE_IP");
  ::unsetenv("DOCKER_HOST_SOCKET");
  double total = 0, app = 0, scan = 0, write = 0;
  int64_t starts = 0;
  for (auto _ : state) {
    auto home = makeTempDir("agent_start_home");
    ::setenv("HOME", home.c_str(), 1);  // the agent finds its data folder from it
    Places places(home, bundle());
    AgentConfig config{"http://127.0.0.1:9", "bench-device", "bench-token", "", "", (home / "no-docker.sock").string(),
                       std::nullopt};
    AgentManager manager(places);

    // The parts of the app's share on their own, before the timed start.
    auto t0 = Clock::now();
    manager.killStrayAgents();
    auto t1 = Clock::now();
    (void)tessal::writeFileAtomic(home / "scratch-agent.yml", tessal::app::agentConfigText(config, places), 0600);
    auto t2 = Clock::now();
    scan += millis(t1 - t0);
    write += millis(t2 - t1);

    auto began = Clock::now();
    manager.start(config);
    auto started = Clock::now();
    if (manager.state().kind != AgentManager::State::running) {
      state.SkipWithError(("start failed: " + manager.state().message).c_str());
      break;
    }
    auto socket = places.agentDataFolder() / "agent-v2.sock";
    bool answered = false;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      if (healthAnswers(socket)) {
        answered = true;
        break;
      }
      QCoreApplication::processEvents();
      if (manager.state().kind != AgentManager::State::running) break;
      std::this_thread::sleep_for(500us);
    }
    auto ready = Clock::now();
    if (!answered) {
      state.SkipWithError("the agent did not answer /v1/health (see agent.log in the app folder)");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(ready - began).count());
    total += millis(ready - began);
    app += millis(started - began);
    ++starts;

    pid_t pid = manager.pid();
    manager.stop();
    // Reaped before the next start, so agents never pile up.
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && ::kill(pid, 0) == 0;) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(1ms);
    }
    fs::remove_all(home);
  }
  if (starts > 0) {
    state.counters["total_ms"] = total / starts;
    state.counters["app_ms"] = app / starts;
    state.counters["kill_scan_ms"] = scan / starts;
    state.counters["config_write_ms"] = write / starts;
  }
}
BENCHMARK(BM_AgentStartToHealth)->UseManualTime()
    ->Iterations(tessal::bench::iterations(20))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);  // the child's end is watched on Qt's event loop
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bundle().parent_path());
  return 0;
}
