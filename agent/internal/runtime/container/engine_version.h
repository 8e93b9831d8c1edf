#pragma once
// Which Engine API version path the client speaks. The agent is written
// against API 1.43; an older engine (Debian's dockerd 20.10 speaks 1.41)
// refuses "/v1.43" as too new, so the client speaks the version the engine's
// ping names when that one is older.

#include <string>
#include <string_view>

namespace tessal::container {

inline constexpr std::string_view kApiVersion = "1.43";

// "/v1.43", or "/v<apiVersion>" when apiVersion is a well-formed
// "<major>.<minor>" older than 1.43. Anything else (empty, malformed, newer)
// gives "/v1.43".
std::string versionPrefixFor(std::string_view apiVersion);

}  // namespace tessal::container
