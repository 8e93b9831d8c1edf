#include "AppState/cloud_link_reading.h"

#include <gtest/gtest.h>

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using Link = AgentIPCClient::CloudLink;
using State = Link::State;

// A refusal is told at once; a link still connecting only once it has been
// so for kCloudUnreachableAfter by the agent's own time of the change, with
// the status its last dial got; an up, starting or unknown link never.
TEST(CloudLinkReadingTest, RefusedAtOnceUnreachableAfterAFewBackOffs) {
  const int64_t since = 1'700'000'000;
  const auto at = [&](std::chrono::seconds later) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(since) + later);
  };
  struct Row {
    const char* name;
    std::optional<Link> link;
    std::chrono::seconds later;
    CloudLinkReading want;
  } rows[] = {
      {"no report", std::nullopt, 600s, {}},
      {"connected for long", Link{State::connected, 0, since}, 600s, {}},
      {"refused a moment ago", Link{State::refused, 401, since}, 0s, {.refusal = 401}},
      {"refused for long", Link{State::refused, 403, since}, 600s, {.refusal = 403}},
      {"connecting, a start's first dials", Link{State::connecting, 0, since}, 59s, {}},
      {"connecting a few back-offs on", Link{State::connecting, 0, since}, 60s, {.unreachable = 0}},
      {"... its dials answered 502", Link{State::connecting, 502, since}, 61s, {.unreachable = 502}},
      {"... a refusal not yet confirmed", Link{State::connecting, 401, since}, 120s, {.unreachable = 401}},
      {"connecting, the time of the change unknown", Link{State::connecting, 0, 0}, 600s, {}},
      {"connecting since a time ahead of this clock", Link{State::connecting, 0, since}, -600s, {}},
      {"disabled for long", Link{State::disabled, 0, since}, 600s, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(readCloudLink(row.link, at(row.later)), row.want) << row.name;
  }
}

}  // namespace
}  // namespace tessal::app
