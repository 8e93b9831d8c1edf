#pragma once
// The signature check of a template manifest against the template trust
// bundle: the built-in registry keys followed by the ".pub" keys of the trust
// folder, read afresh on every check.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::manifest {

// TESSAL_TRUST_DIR when set and not empty, else "/etc/tessal/trust.d".
std::string trustDir();

// Succeeds when the minisign signature of the manifest bytes verifies with a
// key of the bundle. Errors: "read trust dir <folder>: <cause>" when the
// folder cannot be listed or a key file read, "build trust bundle: <cause>"
// when a key does not parse (or there is no key at all), otherwise the
// bundle's rejection ("template signature rejected by all N trusted keys
// ...").
[[nodiscard]] Status verify(std::string_view manifest, std::string_view signature,
                            const std::filesystem::path& trustFolder);

}  // namespace tessal::manifest
