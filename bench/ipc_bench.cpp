// The local API's busiest read: GET /v1/admin/instances with 1,000
// instances, over the unix socket, one connection per request (as the app's
// client makes them). Beside it, the Docker Engine's own GET
// /containers/json on the same machine, and the agent's health route as the
// floor of the transport. Reported per benchmark: requests per second and
// the 99th-percentile latency in milliseconds.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "agent/internal/credstore/fake_credential_store.h"
#include "agent/internal/ipc/routes.h"
#include "agent/internal/ipc/server.h"
#include "agent/internal/logging/logger.h"
#include "agent/internal/store/store.h"
#include "common/clock.h"
#include "common/unixhttp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kInstances = 1000;
constexpr const char* kDockerSocket = "/var/run/docker.sock";

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::abort();
}

// One agent store with 1,000 instances and the local API listening on it,
// shared by every benchmark of the run.
class Agent {
 public:
  Agent() {
    std::string templ = (fs::temp_directory_path() / "ipc-bench-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    auto opened = tessal::store::Store::Open((dir_ / "state.db").string(), creds_, clock_);
    if (!opened) die(opened.error().message());
    store_ = std::move(*opened);
    for (int i = 0; i < kInstances; ++i) {
      tessal::store::Instance in{fmt::format("inst-{:04}", i), "tmpl", "container", "1.0", "installed",
                                 fmt::format(R"({{"image":"nginx:1.25","env":{{"DB_PASSWORD":"secret-{}","PORT":"80"}},)"
                                             R"("ports":[8080],"__input":{{"domain":"app{}.example.localhost"}}}})",
                                             i, i)};
      if (!store_->UpsertInstance(in)) die("upsert");
      if (!store_->SetObservedState(in.ID, "running", R"({"container":"abc"})")) die("observe");
    }
    server_ = std::make_unique<tessal::ipc::Server>((dir_ / "agent-v2.sock").string(), *store_, nullptr,
                                                    tessal::logging::New("warn"), clock_);
    if (auto listening = server_->Listen(stop_.get_token()); !listening) die(listening.error().message());
  }
  ~Agent() {
    server_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }
  std::string socket() const { return (dir_ / "agent-v2.sock").string(); }
  tessal::store::Store& store() { return *store_; }
  tessal::Clock& clock() { return clock_; }

 private:
  fs::path dir_;
  tessal::SystemClock clock_;
  tessal::credstore::FakeCredentialStore creds_;
  std::unique_ptr<tessal::store::Store> store_;
  std::stop_source stop_;
  std::unique_ptr<tessal::ipc::Server> server_;
};

Agent& agent() {
  static Agent a;
  return a;
}

// Requests `target` on `socket` once per iteration, checks the status and
// reports the rate and the p99 latency.
void requestLoop(benchmark::State& state, const std::string& socket, const std::string& target) {
  tessal::unixhttp::Client client(socket, tessal::unixhttp::Options{.totalTimeout = 10s});
  std::vector<double> latencies;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = client.send({"GET", target, {}, ""});
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r || r->status != 200) {
      state.SkipWithError(r ? fmt::format("status {}", r->status).c_str() : r.error().message().c_str());
      return;
    }
    bytes += r->body.size();
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["req_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p99_ms"] = benchmark::Counter(latencies[latencies.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  state.counters["body_bytes"] =
      benchmark::Counter(double(bytes) / double(state.iterations()), benchmark::Counter::kAvgThreads);
}

void BM_AgentListInstances(benchmark::State& state) { requestLoop(state, agent().socket(), "/v1/admin/instances"); }
BENCHMARK(BM_AgentListInstances)->Unit(benchmark::kMillisecond)->UseRealTime()->ThreadRange(1, 8);

// The handler alone, without the socket: what the transport adds is the
// difference.
void BM_ListHandlerInProcess(benchmark::State& state) {
  tessal::ipc::Deps deps{&agent().store(), nullptr, nullptr, tessal::logging::New("warn"), &agent().clock()};
  tessal::ipc::Router router = tessal::ipc::buildRouter(deps);
  for (auto _ : state) {
    tessal::ipc::Request req;
    req.method = "GET";
    req.target = "/v1/admin/instances";
    req.adminAccess = {};
    auto res = router.serve(req);
    if (res.status != 200) std::abort();
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_ListHandlerInProcess)->Unit(benchmark::kMillisecond);

void BM_AgentHealth(benchmark::State& state) { requestLoop(state, agent().socket(), "/v1/health"); }
BENCHMARK(BM_AgentHealth)->Unit(benchmark::kMicrosecond)->UseRealTime()->ThreadRange(1, 8);

// As many stopped containers as the agent has instances (never started; an
// empty imported image), created once and removed at exit. The count is
// TESSAL_BENCH_DOCKER_CONTAINERS (default 1000).
class DockerContainers {
 public:
  DockerContainers() : client_(kDockerSocket, tessal::unixhttp::Options{.totalTimeout = 60s}) {
    const char* n = std::getenv("TESSAL_BENCH_DOCKER_CONTAINERS");
    count_ = n != nullptr ? std::atoi(n) : kInstances;
    tag_ = fmt::format("tessal-ipc-bench:{}", ::getpid());
    std::string empty = (fs::temp_directory_path() / fmt::format("ipc-bench-empty-{}", ::getpid())).string();
    fs::create_directories(empty);
    std::string import = fmt::format("tar -C '{}' -c . | docker import - {} >/dev/null", empty, tag_);
    bool imported = std::system(import.c_str()) == 0;
    fs::remove_all(empty);
    if (!imported) die("docker import failed");
    std::vector<std::jthread> workers;
    std::atomic<int> next{0};
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        for (int i = next++; i < count_; i = next++) {
          auto r = client_.send({"POST", fmt::format("/v1.41/containers/create?name=tessal-ipc-bench-{}-{}", ::getpid(), i),
                                 {{"Content-Type", "application/json"}},
                                 fmt::format(R"({{"Image":"{}","Cmd":["/none"],"Labels":{{"tessal.bench":"ipc"}}}})", tag_)});
          if (!r || r->status != 201) die(r ? r->body : r.error().message());
        }
      });
    }
  }
  ~DockerContainers() {
    std::vector<std::jthread> workers;
    std::atomic<int> next{0};
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        for (int i = next++; i < count_; i = next++) {
          (void)client_.send({"DELETE", fmt::format("/v1.41/containers/tessal-ipc-bench-{}-{}?force=1", ::getpid(), i)});
        }
      });
    }
    workers.clear();
    (void)client_.send({"DELETE", "/v1.41/images/" + tag_ + "?force=1"});
  }

 private:
  tessal::unixhttp::Client client_;
  int count_ = 0;
  std::string tag_;
};

void BM_DockerListContainers(benchmark::State& state) {
  if (!fs::exists(kDockerSocket)) {
    state.SkipWithError("no Docker engine socket");
    for (auto _ : state) {
    }
    return;
  }
  static DockerContainers containers;
  requestLoop(state, kDockerSocket, "/v1.41/containers/json?all=true");
}
BENCHMARK(BM_DockerListContainers)->Unit(benchmark::kMillisecond)->UseRealTime()->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
