// Whole-process start-up of the agent up to "store ready", and the resident
// memory of the idle agent once it is fully up (local API listening). Aims:
// a new store under 20 ms, under 10 MiB.
//
//   cold: a fresh HOME each time (key and database created and migrated)
//   warm: the same HOME (database opened as it is)
//
// The agent is pointed at a Docker socket that does not exist: an agent
// with an empty store would otherwise take the machine's managed containers
// for its own leftovers.

#include <benchmark/benchmark.h>

#include <csignal>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/run_once.h"
#include "tests/integration/agent_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessal::testing::AgentProcess;

std::string agentBin() {
  const char* bin = std::getenv("TESSAL_AGENT_BIN");
  return bin != nullptr ? bin : TESSAL_AGENT_BIN;
}

fs::path makeHome() {
  std::string tmpl = (fs::temp_directory_path() / "agent_bench.XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// VmRSS of the process in KiB, or -1.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct Run {
  double seconds = 0;  // start to "store ready"
  long rssKiB = -1;    // idle, once the local API listens
  std::string error;   // empty on success
};

// Starts the agent in home, waits for "store ready", measures, stops it.
Run startAndStop(const fs::path& home) {
  Run run;
  auto began = std::chrono::steady_clock::now();
  // No proxy: its folders are the machine's own when the agent runs as root.
  const fs::path config = home / "agent.yml";
  std::ofstream(config) << "ingress:\n  disabled: true\n";
  AgentProcess agent(agentBin(), {"-config=" + config.string()},
                     {{"HOME", home.string()},
                      {"TESSAL_CREDENTIALS_DIR", std::nullopt},
                      {"DOCKER_HOST_SOCKET", (home / "no-docker.sock").string()}});
  if (!agent.waitForLine("store ready", 10s)) {
    run.error = "no \"store ready\": " + agent.stderrText();
    return run;
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!agent.waitForLine("ipc listening", 10s)) {
    run.error = "no \"ipc listening\": " + agent.stderrText();
    return run;
  }
  run.rssKiB = residentKiB(agent.pid());
  agent.signal(SIGTERM);
  if (agent.waitExit(10s) != 0) run.error = "agent did not exit 0 on SIGTERM";
  return run;
}

void measure(benchmark::State& state, const fs::path& home, long& rssKiB) {
  Run run = startAndStop(home);
  if (!run.error.empty()) {
    state.SkipWithError(run.error.c_str());
    return;
  }
  state.SetIterationTime(run.seconds);
  rssKiB = std::max(rssKiB, run.rssKiB);
}

void BM_StartupCold(benchmark::State& state) {
  long rss = -1;
  for (auto _ : state) {
    fs::path home = makeHome();
    measure(state, home, rss);
    fs::remove_all(home);
  }
  state.counters["max_idle_rss_kib"] = static_cast<double>(rss);
}

void BM_StartupWarm(benchmark::State& state) {
  fs::path home = makeHome();
  (void)startAndStop(home);  // creates the database outside the measurement
  long rss = -1;
  for (auto _ : state) measure(state, home, rss);
  fs::remove_all(home);
  state.counters["max_idle_rss_kib"] = static_cast<double>(rss);
}

BENCHMARK(BM_StartupCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(tessal::bench::iterations(20));
BENCHMARK(BM_StartupWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(tessal::bench::iterations(20));

}  // namespace

BENCHMARK_MAIN();
