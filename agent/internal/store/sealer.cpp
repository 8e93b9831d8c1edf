/*
 * Implements the Sealer declared in the header, on libsodium. seal draws a fresh nonce for each
 * call, encrypts with the context as associated data and base64-encodes nonce, ciphertext and tag
 * after the marker. open reverses those steps and passes unmarked text through unchanged. The
 * destructor wipes the key bytes the object holds.
 */
#include "agent/internal/store/sealer.h"

#include <sodium.h>

#include <cstdlib>
#include <vector>

namespace tessal::store {

namespace {

// 24 bytes of nonce and 16 of tag.
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Sealer::Sealer(const credstore::SealingKey& key) : key_(key) {
  // Idempotent and thread-safe; needed before randombytes and the cipher.
  if (sodium_init() < 0) std::abort();
}

// Zeroes the key bytes held by this object before its memory is released.
Sealer::~Sealer() { sodium_memzero(key_.data(), key_.size()); }

bool Sealer::isSealed(std::string_view stored) { return stored.starts_with(Sealer::kMarker); }

std::string Sealer::seal(std::string_view plain, std::string_view context) const {
  // Room for nonce, ciphertext (as long as the plain text) and tag: a 10-byte plain value needs 24
  // + 10 + 16 = 50 bytes.
  std::vector<unsigned char> box(kNonceSize + plain.size() + kTagSize);
  randombytes_buf(box.data(), kNonceSize);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(box.data() + kNonceSize, &written, bytes(plain), plain.size(),
                                             bytes(context), context.size(), nullptr, box.data(),
                                             key_.data());
  // written is plain size plus tag, so the box keeps its 50 bytes in that example.
  box.resize(kNonceSize + written);
  std::string out(kMarker);
  // The length counts a terminating NUL: 50 bytes give 68 base64 characters plus 1.
  size_t encodedSize = sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string encoded(encodedSize, '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encodedSize - 1);  // the terminating NUL
  out += encoded;
  return out;
}

Result<std::string> Sealer::open(std::string_view stored, std::string_view context) const {
  if (!isSealed(stored)) return std::string(stored);
  std::string_view encoded = stored.substr(kMarker.size());
  // Decoded bytes never outnumber encoded characters, so this buffer always fits.
  std::vector<unsigned char> box(encoded.size());
  size_t boxSize = 0;
  // Bad base64, or fewer than 40 bytes, which cannot hold a nonce and a tag, is malformed.
  if (sodium_base642bin(box.data(), box.size(), encoded.data(), encoded.size(), nullptr, &boxSize, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      boxSize < kNonceSize + kTagSize) {
    return fail("open sealed value: malformed");
  }
  std::string plain(boxSize - kNonceSize - kTagSize, '\0');
  unsigned long long plainSize = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plainSize,
                                                 nullptr, box.data() + kNonceSize, boxSize - kNonceSize,
                                                 bytes(context), context.size(), box.data(),
                                                 key_.data()) != 0) {
    // A wrong key, a value moved to another column or row (its context differs), or altered bytes
    // all end here.
    return fail("open sealed value: authentication failed (wrong key or altered value)");
  }
  plain.resize(plainSize);
  return plain;
}

// Column and row key are joined by a NUL, e.g. "instances.config_json" NUL "web".
std::string sealContext(std::string_view column, std::string_view rowKey) {
  std::string context(column);
  context += '\0';
  context += rowKey;
  return context;
}

}  // namespace tessal::store
