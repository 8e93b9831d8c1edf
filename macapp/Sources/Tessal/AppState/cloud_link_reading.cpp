/*
 * Turns the agent's cloud-link report into a reading: a refusal at once, and a link connecting
 * since a known time for at least kCloudUnreachableAfter as unreachable.
 */
#include "AppState/cloud_link_reading.h"

namespace tessal::app {

CloudLinkReading readCloudLink(const std::optional<AgentIPCClient::CloudLink>& link,
                               std::chrono::system_clock::time_point now) {
  using State = AgentIPCClient::CloudLink::State;
  if (!link) return {};
  if (link->state == State::refused) return {.refusal = link->httpStatus};
  if (link->state != State::connecting || link->since <= 0) return {};
  const auto since = std::chrono::system_clock::time_point(std::chrono::seconds(link->since));
  // A since ahead of now makes this difference negative, so such a link stays unjudged; since 100
  // with now 160 is exactly 60 s and reads unreachable.
  if (now - since < kCloudUnreachableAfter) return {};
  return {.unreachable = link->httpStatus};
}

}  // namespace tessal::app
