#pragma once
// How far a template text may grow once expanded. A signed change carries the
// manifest and the user's configuration in at most 1 MiB, so real manifests
// and compose bodies stay far inside these bounds; a text that names one
// value many times, through placeholders or YAML aliases, does not.

#include <cstddef>

namespace tessal::manifest {

// One text's growth by placeholders, beyond its own size. Values that hold
// placeholders are expanded again on the next pass, so a short value naming
// itself k times would otherwise grow to about k^5 copies.
inline constexpr size_t kMaxExpansionBytes = size_t{1} << 20;

// A whole manifest or rendered compose body: the texts of a manifest once
// their placeholders are resolved, a compose body once configuration values
// and secrets are filled in, and the scalars of a YAML text once its aliases
// are expanded.
inline constexpr size_t kMaxExpandedBytes = size_t{4} << 20;

}  // namespace tessal::manifest
