#include "Platform/wireguard_key.h"

#include <sodium.h>

#include <array>
#include <string_view>

#include "common/base64.h"

namespace tessal::app {

std::optional<WireguardKeyPair> makeWireguardKeyPair() {
  if (sodium_init() < 0) return std::nullopt;
  std::array<unsigned char, crypto_scalarmult_curve25519_BYTES> priv{}, pub{};
  randombytes_buf(priv.data(), priv.size());
  // Clamped as wg genkey does, so the stored key is the one in use.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  if (crypto_scalarmult_curve25519_base(pub.data(), priv.data()) != 0) return std::nullopt;
  auto text = [](const auto& key) {
    return encodeBase64(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  };
  WireguardKeyPair pair{text(priv), text(pub)};
  sodium_memzero(priv.data(), priv.size());
  return pair;
}

}  // namespace tessal::app
