#pragma once
// Turning a compose spec into the tree the driver writes (compose_file.h):
// configuration and secret placeholders filled, the text read as YAML once,
// every service's image pinned to the template's digest in that tree, and the
// body policy applied to it, digests included, where the template may use
// unpinned images.

#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/compose/env_file.h"
#include "agent/internal/runtime/compose/spec.h"
#include "agent/internal/runtime/container/secret_provider.h"
#include "common/error.h"

namespace tessal::compose {

// The tree to write for the instance. `secrets` may be null while the spec
// asks for no secrets; `variables` are the values of the env file, which
// the body policy needs for compose's "${NAME:?...}". Errors: "rendered
// compose body larger than 4194304 bytes" (manifest::kMaxExpandedBytes),
// "secrets provider not wired", "secret <key>: <cause>", "unsubstituted
// placeholder: ${...}", a refusal of the reading or of the body policy
// ("compose body: ..."), "missing image digest(s) in pinned map: a, b".
[[nodiscard]] Result<nlohmann::json> renderBody(std::stop_token stop, const Spec& spec, std::string_view instanceId,
                                                container::SecretProvider* secrets, const EnvValues& variables);

// Whether a template pins its images. A pinned template places its
// configuration placeholders inside double quotes, so their values go in
// escaped; one that may use unpinned images gets them as written, and the
// body policy checks the finished body instead.
enum class Pinning { pinned, unpinnedAllowed };

// Each ${cfg.NAME} replaced by its value in config and each ${secret.KEY} by
// its value in secrets, in one pass: a value is data, so a placeholder or a
// "$" inside one is never filled in, by the agent or by compose (each "$"
// of a value goes in as "$$", which compose reads as one "$" in a value;
// the body policy refuses a "$" in a key, where it reads "$$" as two). A
// secret key need not be a plain name. A configuration
// value of a pinned template is escaped with yamlEscapeInner as well. Fails
// with "unsubstituted placeholder: ${...}" at the first ${cfg.NAME} or
// ${secret.NAME} without a value, and when the result would pass the
// rendered body's bound.
[[nodiscard]] Result<std::string> substitutePlaceholders(std::string_view body,
                                                         const std::map<std::string, std::string>& config,
                                                         const std::map<std::string, std::string>& secrets,
                                                         Pinning pinning);

// The inside of a double-quoted YAML scalar: \t \n \r \" \\, \xHH for the
// other control characters and \uHHHH for U+0085, U+2028, U+2029 and U+FEFF;
// invalid UTF-8 becomes U+FFFD. No quotes added.
std::string yamlEscapeInner(std::string_view value);

// Pins the image of every service that names one without a digest to the
// one digests gives it. A reference without a digest fails the render unless
// unpinned images are allowed.
[[nodiscard]] Status pinImages(nlohmann::json& tree, const std::map<std::string, std::string>& digests,
                               bool allowUnpinned);

// The distinct image references of the services (with their "@sha256:"
// digest when pinned), in order of service name.
std::vector<std::string> imageRefs(const nlohmann::json& tree);

}  // namespace tessal::compose
