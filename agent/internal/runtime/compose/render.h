#pragma once
// Turning a compose spec into the tree the driver writes (compose_file.h):
// the template's text read as YAML once, every service's image pinned to the
// template's digest by the reference the template wrote, the placeholders
// filled inside the strings of that tree (values.h), and the body policy
// applied to it, values and digests included: whole where the template may
// use unpinned images, its mount and environment rules where it pins them.

#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/compose/env_file.h"
#include "agent/internal/runtime/compose/placed_values.h"
#include "agent/internal/runtime/compose/spec.h"
#include "agent/internal/runtime/container/secret_provider.h"
#include "common/error.h"

namespace tessal::compose {

// What a render gives: the tree to write, and the values placed in it, to
// keep them out of what compose says of it.
struct Rendered {
  nlohmann::json tree;
  PlacedValues placed;
};

// The tree to write for the instance. `secrets` may be null while the spec
// asks for no secrets; `variables` are the values of the env file, which
// the body policy needs for compose's "${NAME:?...}". Errors: "rendered
// compose body larger than 4194304 bytes" (manifest::kMaxExpandedBytes),
// "secrets provider not wired", "secret <key>: <cause>", "unsubstituted
// placeholder: ${...}", a value that cannot be placed unchanged
// ("cfg.NAME: ...", "secret.KEY: ...", "env.NAME: ...": placeValues, or a
// placeholder right after a YAML escape), a refusal of the reading or of the
// body policy ("compose body: ...", a value placed showing as its
// placeholder where the refusal shows the body's strings:
// PlacedValues::hideInRefusal), "missing image digest(s) in pinned map: a,
// b" (the references as the template wrote them).
[[nodiscard]] Result<Rendered> renderBody(std::stop_token stop, const Spec& spec, std::string_view instanceId,
                                                container::SecretProvider* secrets, const EnvValues& variables);

// Pins the image of every service that names one without a digest to the
// one digests gives it. A reference without a digest fails the render unless
// unpinned images are allowed.
[[nodiscard]] Status pinImages(nlohmann::json& tree, const std::map<std::string, std::string>& digests,
                               bool allowUnpinned);

// The distinct image references of the services (with their "@sha256:"
// digest when pinned), in order of service name.
std::vector<std::string> imageRefs(const nlohmann::json& tree);

}  // namespace tessal::compose
