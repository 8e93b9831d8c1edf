// The local API's busiest read: GET /v1/admin/instances with 200 and with
// 1,000 instances, over the unix socket, one connection per request (as the
// app's client makes them). Beside it, the Docker Engine's own GET
// /containers/json with as many containers on the same machine, and the
// agent's health route as the floor of the transport. Reported per
// benchmark: requests per second and the 99th-percentile latency in
// milliseconds. The benchmark argument is the number of instances (or
// containers).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

constexpr int kCounts[] = {200, 1000};
constexpr const char* kDockerSocket = "/var/run/docker.sock";

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::abort();
}

// One agent store with `count` instances and the local API listening on it,
// shared by every benchmark of the run that asks for that count.
class Agent {
 public:
  explicit Agent(int count) {
    std::string templ = (fs::temp_directory_path() / "ipc-bench-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    auto opened = tessal::store::Store::Open((dir_ / "state.db").string(), creds_, clock_);
    if (!opened) die(opened.error().message());
    store_ = std::move(*opened);
    for (int i = 0; i < count; ++i) {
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

Agent& agent(int count) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<Agent>> agents;
  std::lock_guard lock(mu);
  auto& a = agents[count];
  if (!a) a = std::make_unique<Agent>(count);
  return *a;
}

// Each list benchmark runs for both sizes, with one and with four clients.
void listRuns(benchmark::internal::Benchmark* b) {
  b->Arg(kCounts[0])->Arg(kCounts[1])->Threads(1)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime();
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

void BM_AgentListInstances(benchmark::State& state) {
  requestLoop(state, agent(static_cast<int>(state.range(0))).socket(), "/v1/admin/instances");
}
BENCHMARK(BM_AgentListInstances)->Apply(listRuns);

// The handler alone, without the socket: what the transport adds is the
// difference.
void BM_ListHandlerInProcess(benchmark::State& state) {
  Agent& a = agent(static_cast<int>(state.range(0)));
  tessal::ipc::Deps deps{&a.store(), nullptr, nullptr, tessal::logging::New("warn"), &a.clock()};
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
BENCHMARK(BM_ListHandlerInProcess)->Arg(kCounts[0])->Arg(kCounts[1])->Unit(benchmark::kMillisecond);

void BM_AgentHealth(benchmark::State& state) { requestLoop(state, agent(kCounts[0]).socket(), "/v1/health"); }
BENCHMARK(BM_AgentHealth)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4);

// Stopped containers (never started; an empty imported image), created as
// a benchmark first asks for that many and removed at exit.
class DockerContainers {
 public:
  DockerContainers() : client_(kDockerSocket, tessal::unixhttp::Options{.totalTimeout = 60s}) {
    tag_ = fmt::format("tessal-ipc-bench:{}", ::getpid());
    std::string empty = (fs::temp_directory_path() / fmt::format("ipc-bench-empty-{}", ::getpid())).string();
    fs::create_directories(empty);
    std::string import = fmt::format("tar -C '{}' -c . | docker import - {} >/dev/null", empty, tag_);
    bool imported = std::system(import.c_str()) == 0;
    fs::remove_all(empty);
    if (!imported) die("docker import failed");
  }
  ~DockerContainers() {
    forEach(0, count_, [&](int i) {
      (void)client_.send({"DELETE", fmt::format("/v1.41/containers/tessal-ipc-bench-{}-{}?force=1", ::getpid(), i)});
    });
    (void)client_.send({"DELETE", "/v1.41/images/" + tag_ + "?force=1"});
  }

  // At least `count` containers exist.
  void growTo(int count) {
    std::lock_guard lock(mu_);
    forEach(count_, count, [&](int i) {
      auto r = client_.send({"POST", fmt::format("/v1.41/containers/create?name=tessal-ipc-bench-{}-{}", ::getpid(), i),
                             {{"Content-Type", "application/json"}},
                             fmt::format(R"({{"Image":"{}","Cmd":["/none"],"Labels":{{"tessal.bench":"ipc"}}}})", tag_)});
      if (!r || r->status != 201) die(r ? r->body : r.error().message());
    });
    count_ = std::max(count_, count);
  }

 private:
  // f(i) for every i in [from, to), on eight threads.
  template <class F>
  void forEach(int from, int to, F f) {
    std::vector<std::jthread> workers;
    std::atomic<int> next{from};
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        for (int i = next++; i < to; i = next++) f(i);
      });
    }
  }

  tessal::unixhttp::Client client_;
  std::mutex mu_;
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
  if (state.thread_index() == 0) containers.growTo(static_cast<int>(state.range(0)));
  requestLoop(state, kDockerSocket, "/v1.41/containers/json?all=true");
}
BENCHMARK(BM_DockerListContainers)->Apply(listRuns);

}  // namespace

BENCHMARK_MAIN();
