#pragma once
// Small questions about a manifest, asked before or beside materialisation.
// Each reads only the members it needs and never fails: a manifest that
// cannot be read answers "" / false / an empty list. Texts are given as
// written, so a version 1.10 stays "1.10".

#include <string>
#include <string_view>
#include <vector>

namespace tessal::manifest {

// metadata.version
std::string extractVersion(std::string_view manifest);
// spec.minSudoLevel; "power" marks a template that needs Power Mode.
std::string extractMinSudoLevel(std::string_view manifest);
// spec.runtime.type as written ("" means container).
std::string runtimeType(std::string_view manifest);
// spec.runtime.system.host_service is a mapping with at least one member.
bool hasHostService(std::string_view manifest);
// Keys of the spec.configSchema entries whose type is exactly "secret" and
// whose key is not empty, in manifest order.
std::vector<std::string> secretConfigKeys(std::string_view manifest);

}  // namespace tessal::manifest
