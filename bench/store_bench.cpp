// Store hot paths: writing the desired state of many instances and reading
// it back (the reconciler lists instances on every pass).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/internal/credstore/fake_credential_store.h"
#include "agent/internal/store/store.h"
#include "common/clock.h"

namespace {

using tessal::store::Instance;
using tessal::store::InstanceService;
using tessal::store::Store;
namespace fs = std::filesystem;

// Each fill writes this many instances, and a listing must return exactly this many. Items
// processed are iterations times this count.
constexpr int kInstances = 1000;

// A scratch directory made by mkdtemp under the system temp directory; it is removed with
// everything in it when the object goes, and path() names the database inside it.
struct TempDb {
  TempDb() {
    std::string templ = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
  }
  ~TempDb() { fs::remove_all(dir); }
  std::string path() const { return (dir / "state.db").string(); }
  fs::path dir;
};

// It prints the error and aborts, so no benchmark ever times against a store that failed to open.
std::unique_ptr<Store> openStore(const std::string& path, tessal::Clock& clock,
                                 tessal::credstore::CredentialStore& creds) {
  auto s = Store::Open(path, creds, clock);
  if (!s) {
    fmt::print(stderr, "open: {}\n", s.error().message());
    std::abort();
  }
  return std::move(*s);
}

void upsertAll(Store& store) {
  for (int i = 0; i < kInstances; ++i) {
    std::string id = fmt::format("inst-{:04}", i);
    Instance in{id, "tmpl", "container", "1.0", "installed",
                fmt::format(R"({{"image":"nginx:1.25","env":{{"PASSWORD":"secret-{}"}},"ports":[8080]}})", i)};
    if (!store.UpsertInstance(in)) std::abort();
    if (!store.UpsertService({id, "web", "host_port", fmt::format("127.0.0.1:{}", 10000 + i), ""})) std::abort();
  }
}

// Creating and opening a fresh database, and resetting the store afterwards, are paused out of the
// timing, so the measurement covers the upserts into an empty store.
void BM_UpsertInstancesWithServices(benchmark::State& state) {
  tessal::SystemClock clock;
  tessal::credstore::FakeCredentialStore creds;
  for (auto _ : state) {
    state.PauseTiming();
    TempDb db;
    auto store = openStore(db.path(), clock, creds);
    state.ResumeTiming();
    upsertAll(*store);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInstances);
}
BENCHMARK(BM_UpsertInstancesWithServices)->Unit(benchmark::kMillisecond);

// The store is filled once before the loop, so every timed iteration reads back the same 1000
// rows; a failed or short listing aborts.
void BM_ListInstances(benchmark::State& state) {
  tessal::SystemClock clock;
  tessal::credstore::FakeCredentialStore creds;
  TempDb db;
  auto store = openStore(db.path(), clock, creds);
  upsertAll(*store);
  for (auto _ : state) {
    auto list = store->ListInstances();
    if (!list || list->size() != kInstances) std::abort();
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kInstances);
}
BENCHMARK(BM_ListInstances)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
