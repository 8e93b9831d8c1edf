#pragma once
// The body policy's mount rules, which templates that pin their images pass
// as well (policy.h): a service mounts only named volumes its own file
// declares, with plain names, in the short form "NAME:/target[:ro|rw|nocopy]"
// (a name of two characters or more) or the long form of type "volume" or
// "tmpfs", never two at one target; a tmpfs mount makes no device or setuid
// files.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/compose/policy_table.h"
#include "common/error.h"

namespace tessal::compose {

// A Docker volume or network name, so "." and "..", paths and "~" are none.
bool isPlainVolumeName(const std::string& name);
// "<path> "<name>" is not a <kind> name (...)".
Status refuseVolumeName(const std::string& path, const std::string& name, std::string_view kind = "volume");

// A service's "volumes".
Status checkServiceVolumes(const PolicyBody& body, const std::string& path, const nlohmann::json& value);
// A service's "tmpfs": a text or a list of texts.
Status checkTmpfsMounts(const PolicyBody& body, const std::string& path, const nlohmann::json& value);

}  // namespace tessal::compose
