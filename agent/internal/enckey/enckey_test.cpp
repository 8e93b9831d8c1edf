#include "agent/internal/enckey/enckey.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <stdlib.h>

#include <filesystem>

#include "agent/internal/credstore/fake_credential_store.h"
#include "agent/internal/enckey/fake_meta_store.h"
#include "agent/internal/enckey/store_meta.h"
#include "agent/internal/signedmut/base64.h"
#include "common/clock.h"

namespace tessal::enckey {
namespace {

std::string hexToBytes(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr,
                           &len, nullptr),
            0);
  out.resize(len);
  return out;
}

// The public key belonging to a stored private key, computed independently.
std::string publicOfStored(const std::string& storedB64) {
  auto priv = signedmut::decodeBase64(storedB64);
  EXPECT_TRUE(priv.has_value());
  if (!priv || priv->size() != 32) return "";
  unsigned char pub[32];
  EXPECT_EQ(crypto_scalarmult_curve25519_base(pub, reinterpret_cast<const unsigned char*>(priv->data())), 0);
  return signedmut::encodeBase64(std::string_view(reinterpret_cast<const char*>(pub), 32));
}

TEST(EnsurePublicKey, KnownPrivateKeyGivesItsPublicKey) {
  // Alice's pair from RFC 7748, section 6.1.
  FakeMetaStore meta;
  meta.values[kPrivateKeyMeta] =
      signedmut::encodeBase64(hexToBytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto pub = EnsurePublicKey(meta);
  ASSERT_TRUE(pub.has_value()) << pub.error().message();
  EXPECT_EQ(*pub, signedmut::encodeBase64(hexToBytes("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
  EXPECT_EQ(meta.writes, 0);
}

TEST(EnsurePublicKey, FirstCallCreatesAPairThatLaterCallsKeep) {
  FakeMetaStore meta;
  auto first = EnsurePublicKey(meta);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->size(), 44u);
  EXPECT_EQ(first->back(), '=');
  ASSERT_TRUE(meta.values.contains(kPrivateKeyMeta));
  EXPECT_EQ(*first, publicOfStored(meta.values[kPrivateKeyMeta]));

  auto second = EnsurePublicKey(meta);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(meta.writes, 1);
}

TEST(EnsurePublicKey, UnusableStoredKeyIsReplaced) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;  // nullopt: the read fails
  };
  const Row rows[] = {
      {"31 bytes", signedmut::encodeBase64(std::string(31, 'k'))},
      {"33 bytes", signedmut::encodeBase64(std::string(33, 'k'))},
      {"not base64", "not*base64"},
      {"unpadded", signedmut::encodeBase64(std::string(32, 'k')).substr(0, 43)},
      {"empty", ""},
      {"unreadable", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeMetaStore meta;
    if (row.stored) {
      meta.values[kPrivateKeyMeta] = *row.stored;
    } else {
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
  EXPECT_EQ(pub.error().message(), "persist x25519 key: database is locked");
}

TEST(EnsurePublicKey, KeyPersistsInTheStoreAcrossReopen) {
  std::string templ = (std::filesystem::temp_directory_path() / "enckey-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  std::filesystem::path dir = templ;
  std::string path = (dir / "state.db").string();
  FakeClock clock;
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

}  // namespace
}  // namespace tessal::enckey
