#pragma once
// A new WireGuard (X25519) key pair from libsodium, each half as the
// standard base64 of its 32 raw bytes, as wg(8) writes keys. None when
// libsodium cannot start: a key from another source could be predictable.

#include <optional>
#include <string>

namespace tessal::app {

struct WireguardKeyPair {
  std::string privateKey;
  std::string publicKey;
};

std::optional<WireguardKeyPair> makeWireguardKeyPair();

}  // namespace tessal::app
