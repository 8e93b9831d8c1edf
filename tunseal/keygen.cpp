/*
 * Makes X25519 keys: 32 libsodium random bytes are clamped into a private key, the public key
 * comes from the curve's base point, and both print as lowercase hex.
 */
#include "tunseal/keygen.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace tessal::tunseal {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tunseal: %s\n", what);
  std::abort();
}

std::string hex(const std::array<uint8_t, 32>& bytes) {
  // One byte more for the NUL that sodium_bin2hex writes, dropped by pop_back.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

}  // namespace

KeyPair newKeyPair() {
  if (sodium_init() < 0) die("cannot initialise the random source");
  KeyPair keys{};
  randombytes_buf(keys.privateKey.data(), keys.privateKey.size());
  // After clamping, byte 0 is a multiple of 8 and byte 31 lies in 0x40..0x7f.
  keys.privateKey[0] &= 248;
  keys.privateKey[31] &= 127;
  keys.privateKey[31] |= 64;
  if (crypto_scalarmult_curve25519_base(keys.publicKey.data(), keys.privateKey.data()) != 0) {
    die("cannot compute the public key");
  }
  return keys;
}

std::string formatKeyPair(const KeyPair& keys) { return hex(keys.privateKey) + " " + hex(keys.publicKey) + "\n"; }

}  // namespace tessal::tunseal
