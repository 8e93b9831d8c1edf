#pragma once
// The folder of pinned user keys ("user-keys.d"): one OpenSSH public key line
// per file whose name ends in ".pub". The app writes "default.pub"; keys
// pinned through the agent get pinFileName names. Pin and unpin take no lock:
// a new key file appears whole or not at all (temporary file, then rename).

#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/signedmut/user_key.h"
#include "common/error.h"

namespace tessal::signedmut {

struct LoadedUserKeys {
  std::vector<UserKey> keys;    // in file-name order
  std::vector<Error> problems;  // one per file (or the folder) that failed
};

// Never fails as a whole: a missing folder has no keys and no problems.
LoadedUserKeys LoadUserKeys(const std::string& dir);

struct PinnedKey {
  UserKey key;
  bool added = false;  // false: the same public key was already pinned
};

// Pins one "ssh-ed25519 <base64> [comment]" line. Creates the folder 0700
// when missing; the key file is written 0600.
[[nodiscard]] Result<PinnedKey> PinUserKey(const std::string& dir, std::string_view line);

// Removes every key file whose key has exactly this fingerprint, whatever
// the file's name; gives the number removed (0 is no error).
[[nodiscard]] Result<int> UnpinUserKey(const std::string& dir, std::string_view fingerprint);

}  // namespace tessal::signedmut
