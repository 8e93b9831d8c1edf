#pragma once
// A new WireGuard (X25519) key pair.

#include <array>
#include <cstdint>
#include <string>

namespace tessal::tunseal {

struct KeyPair {
  std::array<uint8_t, 32> privateKey;  // clamped as RFC 7748 says
  std::array<uint8_t, 32> publicKey;
};

// Aborts with a diagnostic when the random source or the curve fails: there
// is nothing sensible to print instead.
KeyPair newKeyPair();

// "<private hex> <public hex>\n", lowercase.
std::string formatKeyPair(const KeyPair& keys);

}  // namespace tessal::tunseal
