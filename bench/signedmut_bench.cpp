// Verifications per second of a typical signed install (a few kilobytes of
// manifest): canonical form + Ed25519 with nonces in memory, and with the
// agent's store consuming each nonce (one durable SQLite commit each, so
// that one is timed on the wall clock: it waits on the disk, not the CPU).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/internal/credstore/fake_credential_store.h"
#include "agent/internal/signedmut/test_signer.h"
#include "agent/internal/signedmut/verifier.h"
#include "agent/internal/store/store.h"
#include "bench/run_once.h"

namespace tessal::signedmut {
namespace {

constexpr int64_t kMemoryIterations = 20000;
constexpr int64_t kStoreIterations = 2000;

struct Workload {
  FakeClock clock;
  testing::TestSigner signer = testing::TestSigner::generate();
  Verifier verifier = NewVerifier({testing::TestSigner::generate().userKey("other.pub"),
                                   signer.userKey("default.pub")});
  std::vector<std::string> envelopes;

  explicit Workload(int64_t count, std::string_view tag) {
    int64_t now = unixSeconds(clock.now());
    envelopes.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
      envelopes.push_back(signer.envelope(
          testing::installMutation("dev-1", std::string(tag) + std::to_string(i), now, now + 300)));
    }
  }
};

void verifyAll(benchmark::State& state, Workload& w, ReplayStore& replay) {
  size_t next = 0;
  for (auto _ : state) {
    auto got = w.verifier.Verify(w.envelopes[next++ % w.envelopes.size()], "dev-1", w.clock.now(), replay);
    if (!got.ok()) {
      state.SkipWithError((got.deny ? got.deny->message() : got.error->message()).c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["envelope_bytes"] = static_cast<double>(w.envelopes[0].size());
}

void BM_VerifyInstallMemoryReplay(benchmark::State& state) {
  Workload w(kMemoryIterations, "mem-");
  MemoryReplayStore replay;
  verifyAll(state, w, replay);
}
BENCHMARK(BM_VerifyInstallMemoryReplay)
    ->Iterations(tessal::bench::iterations(kMemoryIterations))->Unit(benchmark::kMicrosecond);

// The floor: the signature check alone over the same canonical bytes, so the
// cost of the rest of verification reads as the difference.
void BM_Ed25519VerifyOnly(benchmark::State& state) {
  auto signer = testing::TestSigner::generate();
  auto canonical = canonicalize(testing::installMutation("dev-1", "n", 0, 300));
  auto sig = decodeBase64(signer.sign(*canonical));
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                         reinterpret_cast<const unsigned char*>(canonical->data()),
                                         canonical->size(), signer.pub.data());
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyOnly)->Unit(benchmark::kMicrosecond);

// The same floor over as many distinct messages as the verification reads,
// each as cold in the cache as the envelope it came from.
void BM_Ed25519VerifyOnlyDistinct(benchmark::State& state) {
  auto signer = testing::TestSigner::generate();
  std::vector<std::pair<std::string, std::string>> signed_;
  for (int64_t i = 0; i < kMemoryIterations; ++i) {
    auto canonical = canonicalize(testing::installMutation("dev-1", "mem-" + std::to_string(i), 0, 300));
    signed_.emplace_back(*canonical, *decodeBase64(signer.sign(*canonical)));
  }
  size_t next = 0;
  for (auto _ : state) {
    const auto& [canonical, sig] = signed_[next++ % signed_.size()];
    int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                         reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(),
                                         signer.pub.data());
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyOnlyDistinct)
    ->Iterations(tessal::bench::iterations(kMemoryIterations))->Unit(benchmark::kMicrosecond);

void BM_VerifyInstallStoreReplay(benchmark::State& state) {
  Workload w(kStoreIterations, "store-");
  char tmpl[] = "/tmp/signedmut-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  credstore::FakeCredentialStore credentials;
  auto db = store::Store::Open(std::string(tmpl) + "/agent.db", credentials, w.clock);
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  ReplayStoreAdapter replay(**db);
  verifyAll(state, w, replay);
  (void)(*db)->Close();
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_VerifyInstallStoreReplay)
    ->Iterations(tessal::bench::iterations(kStoreIterations))->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessal::signedmut

BENCHMARK_MAIN();
