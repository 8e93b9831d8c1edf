#pragma once
// The configuration hash of a container spec, written to the container's
// "tessal.config.hash" label: a container whose label differs from the hash
// of its instance's spec is recreated.

#include <string>

#include "agent/internal/runtime/container/spec.h"

namespace tessal::container {

// SHA-256, 64 lower-case hex digits, of the compact JSON record
// {"image","env","ports","volumes","network","cmd","labels"} in that member
// order: env and labels as sorted "key=value" texts, ports/volumes/cmd null
// when the spec had none. Services, the secret schema and min_disk_mb are
// not covered; expanded secret values and the gateway are.
std::string hash(const Spec& spec);

}  // namespace tessal::container
