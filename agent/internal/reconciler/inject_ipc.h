#pragma once
// What the agent adds to every container spec before it is applied (never
// stored): the path of its local API socket inside the container, the
// instance's secret, and the bind of the socket itself, so a template can
// call the agent's template routes.

#include <functional>
#include <string>
#include <string_view>

#include "agent/internal/runtime/container/spec.h"
#include "common/error.h"

namespace tessal::reconciler {

inline constexpr std::string_view kContainerAgentSocket = "/run/tessal/agent.sock";
inline constexpr std::string_view kAgentSocketVariable = "TESSAL_AGENT_SOCKET";
inline constexpr std::string_view kInstanceSecretVariable = "TESSAL_INSTANCE_SECRET";

// Does nothing when socketPath is empty. Values the template already sets
// and a mount it already has at the container socket path are kept.
// `issueSecret` is asked only when the spec lacks the secret variable.
// Error: "issue instance secret: <cause>".
[[nodiscard]] Status injectIPC(container::Spec& spec, std::string_view socketPath,
                               const std::function<Result<std::string>()>& issueSecret);

}  // namespace tessal::reconciler
