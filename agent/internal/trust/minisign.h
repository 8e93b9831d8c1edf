#pragma once
// The minisign key and signature text formats, and the check of one
// signature with one key. Parsing is separate from verification so that a
// bundle parses a signature once and tries it with every key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::trust {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId keyId{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  // "ED": the Ed25519 signature covers the BLAKE2b-512 digest of the content;
  // "Ed": it covers the content itself.
  bool prehashed = false;
  KeyId keyId{};
  std::array<uint8_t, 64> signature{};
  // The trusted comment without its line prefix; covered by globalSignature.
  std::string trustedComment;
  std::array<uint8_t, 64> globalSignature{};
};

// Parses a public key text: either an untrusted-comment line followed by the
// key line, or the key line alone. The caller trims surrounding white space.
[[nodiscard]] Result<PublicKey> parsePublicKey(std::string_view text);

// Parses a four-line signature file (untrusted comment, signature line,
// trusted comment, global signature). Carriage returns before line ends are
// ignored.
[[nodiscard]] Result<Signature> parseSignature(std::string_view text);

// Succeeds when the signature's key id is the key's, the signature covers
// content and the global signature covers the signature and trusted comment.
[[nodiscard]] Status verifySignature(const PublicKey& key, const Signature& sig, std::string_view content);

// The key id as minisign prints it: 16 upper-case hex digits of the id read
// as a little-endian number.
std::string formatKeyId(const KeyId& id);

}  // namespace tessal::trust
