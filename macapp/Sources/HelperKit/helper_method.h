#pragma once
// The helper's four methods; the wire name of each is exactly its case name.

#include <array>
#include <optional>
#include <string_view>

namespace tessal::helperkit {

enum class HelperMethod { systemStatus, tunnelStart, tunnelStop, tunnelStatus };

inline constexpr std::array<HelperMethod, 4> allHelperMethods = {
    HelperMethod::systemStatus, HelperMethod::tunnelStart, HelperMethod::tunnelStop, HelperMethod::tunnelStatus};

std::string_view wireName(HelperMethod method);

// Exact, case-sensitive match with the four wire names.
std::optional<HelperMethod> helperMethodFromWireName(std::string_view name);

}  // namespace tessal::helperkit
