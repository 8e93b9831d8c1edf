#pragma once
// Verification of agent release artefacts against the release trust root:
// the built-in release keys plus the ".pub" files of the release trust
// folder. Never mixed with the template trust root.

#include <filesystem>
#include <string_view>
#include <vector>

#include "agent/internal/trust/bundle.h"
#include "common/error.h"

namespace tessal::selfupdate {

inline constexpr Sentinel ErrNoKeys{"no release signing keys trusted"};

inline constexpr std::string_view kDefaultReleaseTrustDir = "/etc/tessal/release-trust.d";

// The built-in release keys, labelled "tessal-agent-release-1" onwards; none
// unless the build was given TESSAL_BUILTIN_RELEASE_KEYS.
const std::vector<trust::KeyEntry>& embeddedReleaseKeys();

// TESSAL_RELEASE_TRUST_DIR when set and not empty, else
// "/etc/tessal/release-trust.d".
std::filesystem::path releaseTrustDir();

// Where release keys come from; tests replace both halves.
struct ReleaseTrust {
  std::vector<trust::KeyEntry> builtin = embeddedReleaseKeys();
  std::filesystem::path folder = releaseTrustDir();
};

// The built-in entries followed by those of the folder; a folder failure
// reads "load <folder>: <why>". Read afresh on every call.
[[nodiscard]] Result<std::vector<trust::KeyEntry>> loadReleaseKeys(const ReleaseTrust& from = {});

// Checks a detached minisign signature of a release artefact. No key at all
// gives ErrNoKeys; otherwise the errors of the trust bundle.
[[nodiscard]] Status verifyFile(std::string_view content, std::string_view signature, const ReleaseTrust& from = {});

}  // namespace tessal::selfupdate
