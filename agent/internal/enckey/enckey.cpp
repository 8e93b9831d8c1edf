#include "agent/internal/enckey/enckey.h"

#include <sodium.h>

#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/base64.h"

namespace tessal::enckey {
namespace {

using Key = std::array<unsigned char, crypto_scalarmult_curve25519_BYTES>;

std::string_view bytes(const Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

std::optional<Key> publicKeyOf(const Key& priv) {
  Key pub{};
  if (crypto_scalarmult_curve25519_base(pub.data(), priv.data()) != 0) return std::nullopt;
  return pub;
}

// The public key of the stored private key, when one is stored and usable.
std::optional<Key> storedPublicKey(MetaStore& meta) {
  auto stored = meta.GetMeta(kPrivateKeyMeta);
  if (!stored || stored->empty()) return std::nullopt;
  auto raw = decodeBase64(*stored);
  if (!raw || raw->size() != sizeof(Key)) return std::nullopt;
  Key priv{};
  std::copy(raw->begin(), raw->end(), priv.begin());
  auto pub = publicKeyOf(priv);
  sodium_memzero(priv.data(), priv.size());
  sodium_memzero(raw->data(), raw->size());
  return pub;
}

}  // namespace

Result<std::string> EnsurePublicKey(MetaStore& meta) {
  if (sodium_init() < 0) return fail("generate x25519 key: libsodium unavailable");
  // Read, generate and write as one step: two registrations that overlap
  // must not announce a key whose private half the other then replaces.
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto pub = storedPublicKey(meta)) return encodeBase64(bytes(*pub));

  Key priv{};
  randombytes_buf(priv.data(), priv.size());
  auto pub = publicKeyOf(priv);
  if (!pub) return fail("generate x25519 key: degenerate key");
  std::string encoded = encodeBase64(bytes(priv));
  sodium_memzero(priv.data(), priv.size());
  auto written = meta.SetMeta(kPrivateKeyMeta, encoded);
  sodium_memzero(encoded.data(), encoded.size());
  if (!written) return fail(wrap("persist x25519 key", written.error()));
  return encodeBase64(bytes(*pub));
}

}  // namespace tessal::enckey
