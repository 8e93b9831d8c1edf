#pragma once
// The account's public key as the device agent's trusted signer: the agent
// reads every "*.pub" in "user-keys.d" of its data folder at start (and the
// app restarts it after pinning). Our own key lives in "default.pub"; other
// ".pub" files there belong to the agent and are left alone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Core/places.h"
#include "common/error.h"

namespace tessal::app::UserKeyPinner {

// "tessal/user-keys.d" under Application Support (not created here).
std::filesystem::path keysDirectory(const Places& places);

// True when the keys folder lists an entry ending in ".pub"; a missing or
// unreadable folder is false.
bool hasPinnedKey(const Places& places);

// Writes the trimmed key text plus one line feed to "default.pub", replacing
// it atomically, mode 0600; missing folders are made 0700. Errors:
// "mkdir|open|write|fsync|rename|chmod <path>: <reason>".
[[nodiscard]] Status pin(const Places& places, std::string_view openSshPublicKey);

// Deletes the keys folder with everything in it; failures are ignored.
void unpinAll(const Places& places);

// "SHA256:" and the unpadded standard base64 of the SHA-256 of the key blob,
// as OpenSSH prints it, for an "ssh-ed25519" line; none for any other type
// or a key part that is not strict standard base64.
std::optional<std::string> fingerprint(std::string_view openSshPublicKey);

}  // namespace tessal::app::UserKeyPinner
