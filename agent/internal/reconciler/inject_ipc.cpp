/*
 * Adds the agent socket variable, the instance secret and a writable bind of the agent socket to a
 * container spec, keeping any value or mount the spec already has, so templates keep their own
 * settings.
 */
#include "agent/internal/reconciler/inject_ipc.h"

#include <algorithm>

namespace tessal::reconciler {

Status injectIPC(container::Spec& spec, std::string_view socketPath,
                 const std::function<Result<std::string>()>& issueSecret) {
  if (socketPath.empty()) return {};
  // try_emplace leaves an existing value untouched, so a template's own socket variable wins.
  spec.env.try_emplace(std::string(kAgentSocketVariable), kContainerAgentSocket);
  if (!spec.env.contains(std::string(kInstanceSecretVariable))) {
    auto secret = issueSecret();
    if (!secret) return fail(wrap("issue instance secret", secret.error()));
    spec.env.emplace(std::string(kInstanceSecretVariable), std::move(*secret));
  }
  auto& volumes = spec.volumes ? *spec.volumes : spec.volumes.emplace();
  // Only the target is compared, so a mount there with another source or flags still counts.
  bool mounted = std::ranges::any_of(volumes, [](const auto& v) { return v.target == kContainerAgentSocket; });
  if (!mounted) {
    volumes.push_back({.source = std::string(socketPath),
                       .target = std::string(kContainerAgentSocket),
                       .readOnly = false,
                       .agentManaged = true});
  }
  return {};
}

}  // namespace tessal::reconciler
