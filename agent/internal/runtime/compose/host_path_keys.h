#pragma once
// The compose keys that make compose, or the engine for it, read or bind a
// file or folder of the host, refused for every template, whether it pins its
// images or not: the list comes from the schemas docker-compose 1.29 ships
// (compose_spec.json, config_schema_v1.json) and what 1.29 does with each key.
//   - secrets' and configs' "file": compose binds the file into the container
//     (a read-only bind of a Unix socket, the engine's among them, still
//     connects);
//   - a service's "env_file": compose reads the files into its environment;
//     but ".env" (or "./.env"), the instance's own env file, which the agent
//     writes from the instance's values beside the compose file and which
//     compose reads for the body's variables anyway;
//   - a service's "build", as a text or a mapping: compose sends the host
//     folder to the engine;
//   - a service's "extends": with "file" compose reads another host file;
//     without it, it merges another service of the file into this one, which
//     the checks read as two;
//   - "credential_spec.file": compose passes it on for a Windows engine to
//     read (docker-compose 1.29 itself fails on the key);
//   - a security option "seccomp=PATH" (or "seccomp:PATH"): compose reads
//     the file as the profile ("unconfined" is no path); and an option that
//     holds a "$" compose fills in ("${S:-seccomp=/p}", "${S}" set in the
//     env file), which could become one after the check.
// Host paths in a service's volumes are the mount rules' (mount_rules.h),
// those in a volume's driver_opts the policy's (policy.h); the first format
// (no services, or a "version" that is not a text), in which every key is a
// service, is refused there too.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::compose {

// "compose body: <place>: key "<key>" is not allowed — <why>", or for the
// top level "compose body: top-level key "<key>" is not allowed — <why>".
std::unexpected<Error> refuseComposeKey(const std::string& place, std::string_view key, std::string_view why);

// The first of those keys in the tree, in name order, named with its place.
[[nodiscard]] Status CheckHostPathKeys(const nlohmann::json& tree);

}  // namespace tessal::compose
