#pragma once
// What the agent's report of its cloud link tells the app: that the cloud
// refuses this computer, or that it has not been reached for long. A link
// still connecting after a few of the agent's back-offs is no start's first
// dial nor a brief restart of the cloud: a 5xx, a 404, a TLS failure or a
// refusal not yet confirmed keep it there.

#include <chrono>
#include <optional>

#include "Stack/agent_ipc_client.h"

namespace tessal::app {

// The agent waits 1 s after a failed dial, doubling to 30 s: by this long
// it has dialled six times, and a cloud that restarts is back.
inline constexpr std::chrono::seconds kCloudUnreachableAfter{60};

struct CloudLinkReading {
  std::optional<int> refusal;      // the HTTP status refusing the agent's token
  std::optional<int> unreachable;  // connecting for long: the last dial's HTTP status, 0 for none
  bool operator==(const CloudLinkReading&) const = default;
};

// From the agent's report (none: no answer, or an agent that does not
// report its link) at the wall-clock time now. A link whose change time is
// unknown (0) or ahead of now is not judged unreachable.
CloudLinkReading readCloudLink(const std::optional<AgentIPCClient::CloudLink>& link,
                               std::chrono::system_clock::time_point now);

}  // namespace tessal::app
