#pragma once
// A pinned user key: an Ed25519 public key read from an OpenSSH public key
// line ("ssh-ed25519 <base64 of the key blob> [comment]").

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::signedmut {

using PublicKey = std::array<uint8_t, 32>;

struct UserKey {
  std::string Label;  // the file it came from, e.g. "default.pub"
  PublicKey Pub{};

  // "SHA256:" and the unpadded base64 of the SHA-256 of the key blob, as
  // OpenSSH shows it.
  std::string Fingerprint() const;
};

// The SSH wire form: string "ssh-ed25519", string <32 key bytes> (51 bytes).
std::string marshalSSHEd25519(const PublicKey& pub);

// The key of one OpenSSH public key line; only the first two white-space
// separated fields count.
[[nodiscard]] Result<PublicKey> ParseOpenSSHEd25519(std::string_view line);

// The name the agent gives a pinned key's file: the first 8 bytes of the
// SHA-256 of the key blob in lower-case hex, then ".pub".
std::string pinFileName(const PublicKey& pub);

}  // namespace tessal::signedmut
