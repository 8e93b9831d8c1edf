/*
 * Tests EnsurePublicKey. A known private key maps to its expected public key, a first call stores
 * a new pair that later calls reuse, unusable stored values are replaced, a failed write yields no
 * key, the key survives reopening a real store, and concurrent first calls settle on one key.
 * FakeMetaStore counts writes and injects failures. publicOfStored recomputes the public half with
 * libsodium, so each check ties the returned key to the stored private key.
 */
#include "agent/internal/enckey/enckey.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "agent/internal/credstore/fake_credential_store.h"
#include "agent/internal/enckey/fake_meta_store.h"
#include "agent/internal/enckey/store_meta.h"
#include "common/base64.h"
#include "common/clock.h"

namespace tessal::enckey {
namespace {

std::string hexToBytes(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  size_t len = 0;
  // No characters are ignored, so any stray character stops decoding. len then trims the buffer to
  // the bytes actually decoded.
  EXPECT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr,
                           &len, nullptr),
            0);
  out.resize(len);
  return out;
}

// The public key belonging to a stored private key, computed independently.
std::string publicOfStored(const std::string& storedB64) {
  auto priv = decodeBase64(storedB64);
  EXPECT_TRUE(priv.has_value());
  // Returns empty for a bad value, which then fails the caller's comparison.
  if (!priv || priv->size() != 32) return "";
  unsigned char pub[32];
  EXPECT_EQ(crypto_scalarmult_curve25519_base(pub, reinterpret_cast<const unsigned char*>(priv->data())), 0);
  return encodeBase64(std::string_view(reinterpret_cast<const char*>(pub), 32));
}

TEST(EnsurePublicKey, KnownPrivateKeyGivesItsPublicKey) {
  // Alice's pair from RFC 7748, section 6.1.
  FakeMetaStore meta;
  meta.values[kPrivateKeyMeta] =
      encodeBase64(hexToBytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto pub = EnsurePublicKey(meta);
  ASSERT_TRUE(pub.has_value()) << pub.error().message();
  EXPECT_EQ(*pub, encodeBase64(hexToBytes("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
  // No write: a valid stored key is reused as it is.
  EXPECT_EQ(meta.writes, 0);
}

TEST(EnsurePublicKey, FirstCallCreatesAPairThatLaterCallsKeep) {
  FakeMetaStore meta;
  auto first = EnsurePublicKey(meta);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // 32 bytes encode to 44 padded base64 characters, ending in one '='.
  EXPECT_EQ(first->size(), 44u);
  EXPECT_EQ(first->back(), '=');
  ASSERT_TRUE(meta.values.contains(kPrivateKeyMeta));
  EXPECT_EQ(*first, publicOfStored(meta.values[kPrivateKeyMeta]));

  auto second = EnsurePublicKey(meta);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  // Exactly one write across both calls.
  EXPECT_EQ(meta.writes, 1);
}

TEST(EnsurePublicKey, UnusableStoredKeyIsReplaced) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;  // nullopt: the read fails
  };
  // Wrong lengths, bad encoding, a missing pad, an empty value and a failing read must each end in
  // one fresh key being written, not in an error.
  const Row rows[] = {
      {"31 bytes", encodeBase64(std::string(31, 'k'))},
      {"33 bytes", encodeBase64(std::string(33, 'k'))},
      {"not base64", "not*base64"},
      {"unpadded", encodeBase64(std::string(32, 'k')).substr(0, 43)},
      {"empty", ""},
      {"unreadable", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeMetaStore meta;
    if (row.stored) {
      meta.values[kPrivateKeyMeta] = *row.stored;
    } else {
      // A read failure counts as no usable key, so the call still succeeds.
      meta.readFailures[kPrivateKeyMeta] = "open sealed value: bad tag";
    }
    auto pub = EnsurePublicKey(meta);
    ASSERT_TRUE(pub.has_value()) << pub.error().message();
    EXPECT_EQ(pub->size(), 44u);
    EXPECT_EQ(meta.writes, 1);
    EXPECT_EQ(*pub, publicOfStored(meta.values[kPrivateKeyMeta]));
  }
}

TEST(EnsurePublicKey, FailedWriteReturnsNoKey) {
  FakeMetaStore meta;
  meta.writeFailures[kPrivateKeyMeta] = "database is locked";
  auto pub = EnsurePublicKey(meta);
  ASSERT_FALSE(pub.has_value());
  // The store's error is wrapped with the persist prefix, and no key is returned.
  EXPECT_EQ(pub.error().message(), "persist x25519 key: database is locked");
}

TEST(EnsurePublicKey, KeyPersistsInTheStoreAcrossReopen) {
  std::string templ = (std::filesystem::temp_directory_path() / "enckey-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  std::filesystem::path dir = templ;
  std::string path = (dir / "state.db").string();
  FakeClock clock;
  // A real store on disk, with a fake credential store supplying its sealing key and a fake clock,
  // so the private key goes through the store's own sealed write and read.
  credstore::FakeCredentialStore credentials;
  std::string first;
  {
    auto s = store::Store::Open(path, credentials, clock);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    StoreMeta meta(**s);
    auto pub = EnsurePublicKey(meta);
    ASSERT_TRUE(pub.has_value()) << pub.error().message();
    first = *pub;
  }
  {
    auto s = store::Store::Open(path, credentials, clock);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    StoreMeta meta(**s);
    auto pub = EnsurePublicKey(meta);
    ASSERT_TRUE(pub.has_value()) << pub.error().message();
    EXPECT_EQ(*pub, first);
  }
  std::filesystem::remove_all(dir);
}

// Registrations from the connect task and a local API task at once: every
// caller announces the one key that stays stored.
TEST(EnsurePublicKey, OverlappingFirstCallsAgreeOnTheStoredKey) {
  std::string templ = (std::filesystem::temp_directory_path() / "enckey-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  std::filesystem::path dir = templ;
  FakeClock clock;
  credstore::FakeCredentialStore credentials;
  auto s = store::Store::Open((dir / "state.db").string(), credentials, clock);
  ASSERT_TRUE(s.has_value()) << s.error().message();

  // CountingMeta forwards to the real store but counts SetMeta calls. The counter is atomic
  // because the callers run on separate threads.
  class CountingMeta final : public MetaStore {
   public:
    explicit CountingMeta(store::Store& store) : inner(store) {}
    Result<std::string> GetMeta(const std::string& key) override { return inner.GetMeta(key); }
    Status SetMeta(const std::string& key, const std::string& value) override {
      ++writes;
      return inner.SetMeta(key, value);
    }
    StoreMeta inner;
    std::atomic<int> writes{0};
  } meta(**s);

  constexpr int kCallers = 8;
  std::vector<std::string> announced(kCallers);
  {
    // The latch releases all callers together, and the jthreads join when this block ends, so the
    // checks below see every result.
    std::latch start(kCallers);
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        if (auto pub = EnsurePublicKey(meta)) announced[i] = *pub;
      });
    }
  }
  // A single write shows that read, generate and write ran as one step. A caller whose call failed
  // would leave an empty string and fail the comparison.
  EXPECT_EQ(meta.writes.load(), 1);
  const std::string stored = publicOfStored((*s)->GetMeta(kPrivateKeyMeta).value());
  for (const auto& pub : announced) EXPECT_EQ(pub, stored);
  (void)(*s)->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessal::enckey
