#include "common/sha256_hex.h"

#include <sodium.h>

#include <cstdlib>

namespace tessal {

std::string sha256Hex(std::string_view bytes) {
  // libsodium's SHA-256 loads nothing; OpenSSL's would load its
  // configuration and providers on the first call (megabytes of the
  // process's resident memory and milliseconds of its start).
  if (sodium_init() < 0) std::abort();  // idempotent; cheap after the first call
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0f];
  }
  return hex;
}

}  // namespace tessal
