#pragma once
// Placeholder expansion in a container spec before it is applied: generated
// secrets ("${secret.<key>}") and the host gateway ("${host.gateway}").

#include <stop_token>
#include <string_view>

#include "agent/internal/runtime/container/secret_provider.h"
#include "agent/internal/runtime/container/spec.h"
#include "common/error.h"

namespace tessal::container {

// Asks `provider` for every declared secret with a non-empty key, then
// replaces each "${secret.<key>}" in env values, volume sources and targets,
// label values and cmd entries. Image, network, ports, services and all keys
// stay as they are; placeholders of undeclared keys stay in the text.
// `provider` may be null only when no secret is declared.
// Errors: "expand secrets: provider not wired", "ensure secret <key>: <cause>";
// on error the spec is unchanged.
[[nodiscard]] Status ExpandSecrets(Spec& spec, std::stop_token stop, std::string_view instanceId,
                                   SecretProvider* provider);

// Replaces "${host.gateway}" by `gateway` in env values, cmd entries and
// label values. An empty gateway leaves the placeholder in place.
void ExpandHostVars(Spec& spec, std::string_view gateway);

}  // namespace tessal::container
