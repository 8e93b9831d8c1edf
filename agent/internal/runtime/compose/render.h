#pragma once
// Turning a compose spec into the file the driver writes: configuration and
// secret placeholders filled, the body policy applied where the template may
// use unpinned images, and every image pinned to the template's digest.

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/runtime/compose/spec.h"
#include "agent/internal/runtime/container/secret_provider.h"
#include "common/error.h"

namespace tessal::compose {

// The body to write for the instance. `secrets` may be null while the spec
// asks for no secrets. Where the template may use unpinned images the policy
// checks the finished body, digests included. Errors: "rendered compose body
// larger than 4194304 bytes" (manifest::kMaxExpandedBytes), "secrets provider
// not wired", "secret <key>: <cause>", "unsubstituted placeholder: ${...}",
// "missing image digest(s) in pinned map: a, b", a body-policy refusal.
[[nodiscard]] Result<std::string> renderBody(std::stop_token stop, const Spec& spec, std::string_view instanceId,
                                             container::SecretProvider* secrets);

// Whether a template pins its images. A pinned template places its
// configuration placeholders inside double quotes, so their values go in
// escaped; one that may use unpinned images gets them as written, and the
// body policy checks the finished body instead.
enum class Pinning { pinned, unpinnedAllowed };

// Each ${cfg.NAME} with a value in config replaced by it (escaped with
// yamlEscapeInner for a pinned template); the others stay. Inserted text is
// not scanned again. Fails when the result would pass the rendered body's
// bound.
[[nodiscard]] Result<std::string> substituteCfg(std::string_view body, const std::map<std::string, std::string>& config,
                                                Pinning pinning);

// The inside of a double-quoted YAML scalar: \t \n \r \" \\ and \xHH for the
// other control characters; invalid UTF-8 becomes U+FFFD. No quotes added.
std::string yamlEscapeInner(std::string_view value);

// The first ${cfg.NAME} or ${secret.NAME} left in body.
std::optional<std::string> findUnsubstituted(std::string_view body);

// Pins every whole-line "image:" reference that carries no digest to the one
// digests gives it. A reference without a digest fails the render unless
// unpinned images are allowed. Lines with a trailing comment or in flow style
// are left alone. Fails, too, when the result would pass the rendered body's
// bound.
[[nodiscard]] Result<std::string> pinImages(std::string_view body, const std::map<std::string, std::string>& digests,
                                            bool allowUnpinned);

// The distinct image references of the whole-line "image:" entries (with
// their "@sha256:" digest when pinned), in order of first appearance.
std::vector<std::string> imageRefs(std::string_view body);

}  // namespace tessal::compose
