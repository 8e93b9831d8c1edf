#include "agent/internal/linkstate/link_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessal::linkstate {
namespace {

using namespace std::chrono_literals;

// One event of the link, as the client and the syncer report them:
//   "+S"    S seconds pass
//   "wait"  NotConnected (the link starts, or a session ended)
//   "401" / "403" / "503"
//           a dial with the link's token answered so (DialRefused for 401
//           and 403, DialFailed otherwise); "401xN/S": N such dials, S
//           seconds apart
//   "up"    DialSucceeded, then Connected
//   "token" TokenReplaced
//   "refresh 401", "refresh 200"
//           a refresh with the link's token refused, accepted
void apply(LinkState& state, FakeClock& clock, const std::string& event) {
  if (event.starts_with('+')) {
    clock.advance(std::chrono::seconds(std::stoi(event.substr(1))));
  } else if (event == "wait") {
    state.NotConnected();
  } else if (event == "up") {
    state.DialSucceeded();
    state.Connected();
  } else if (event == "token") {
    state.TokenReplaced();
  } else if (event == "refresh 401") {
    state.RefreshRefused();
  } else if (event == "refresh 200") {
    state.RefreshAccepted();
  } else if (size_t x = event.find('x'); x != std::string::npos) {
    const int status = std::stoi(event.substr(0, x));
    const size_t slash = event.find('/');
    const int dials = std::stoi(event.substr(x + 1, slash - x - 1));
    const int apart = std::stoi(event.substr(slash + 1));
    for (int i = 0; i < dials; ++i) {
      if (i > 0) clock.advance(std::chrono::seconds(apart));
      state.DialRefused(status);
    }
  } else if (int status = std::stoi(event); refusesToken(status)) {
    state.DialRefused(status);
  } else {
    state.DialFailed();
  }
}

TEST(LinkStateTest, ARefusalCountsOnlyOnceConfirmed) {
  struct Row {
    const char* name;
    std::vector<std::string> events;
    const char* phase;
    int status;
    int sinceSecond;  // seconds after the start
  };
  const Row rows[] = {
      {"a refused dial alone", {"wait", "+2", "401"}, "connecting", 401, 0},
      {"confirmed by a refresh refused after it", {"wait", "401", "+5", "refresh 401"}, "refused", 401, 5},
      {"403 keeps its status", {"wait", "403", "+1", "refresh 401"}, "refused", 403, 1},
      {"the run's next refusals stay refused", {"wait", "401", "refresh 401", "+3", "wait", "+1", "401"},
       "refused", 401, 0},
      {"a refresh refused before any dial confirms nothing", {"wait", "refresh 401", "+1", "401"},
       "connecting", 401, 0},
      {"a refresh accepted: never refused, however long",
       {"wait", "401", "refresh 200", "+30", "401x40/30"}, "connecting", 401, 0},
      {"unanswered, five dials ten minutes apart", {"wait", "401x4/1", "+597", "401"}, "refused", 401, 600},
      {"unanswered, five dials short of ten minutes", {"wait", "401x4/1", "+596", "401"}, "connecting", 401, 0},
      {"unanswered, four dials over twenty minutes", {"wait", "401x4/400"}, "connecting", 401, 0},
      {"a refresh accepted after a lasting refusal withdraws it",
       {"wait", "401x21/30", "+1", "refresh 200"}, "connecting", 401, 601},
      {"a failure of another kind ends the run", {"wait", "401", "refresh 401", "+4", "503", "+2", "401"},
       "connecting", 401, 4},
      {"so does another token", {"wait", "401", "refresh 401", "+4", "token", "refresh 401"},
       "connecting", 401, 4},
      {"a refusal after another token starts a run of its own", {"wait", "401", "refresh 401", "token", "+1", "403"},
       "connecting", 403, 0},
      {"a dial that gets through", {"wait", "401", "refresh 401", "+7", "up"}, "connected", 0, 7},
      {"a session that ends", {"wait", "up", "+9", "wait"}, "connecting", 0, 9},
      {"waits between dials keep the time", {"wait", "+1", "503", "+2", "401", "+4", "403", "+8", "wait"},
       "connecting", 403, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeClock clock;
    const int64_t start = unixSeconds(clock.now());
    LinkState state(clock);
    for (const std::string& event : row.events) apply(state, clock, event);
    const Snapshot now = state.Get();
    EXPECT_EQ(name(now.phase), row.phase);
    EXPECT_EQ(now.httpStatus, row.status);
    EXPECT_EQ(now.since - start, row.sinceSecond);
  }
}

// The client asks for a refresh at each refusal until one has answered for
// the run; a new run asks again.
TEST(LinkStateTest, RefusedDialsAskForARefreshUntilOneAnswers) {
  FakeClock clock;
  LinkState state(clock);
  state.NotConnected();
  EXPECT_TRUE(state.DialRefused(401));
  EXPECT_TRUE(state.DialRefused(401)) << "no answer yet";
  state.RefreshAccepted();
  EXPECT_FALSE(state.DialRefused(401));
  state.TokenReplaced();
  EXPECT_TRUE(state.DialRefused(401));
  state.RefreshRefused();
  EXPECT_FALSE(state.DialRefused(403));
  state.DialFailed();
  EXPECT_TRUE(state.DialRefused(401));
}

}  // namespace
}  // namespace tessal::linkstate
