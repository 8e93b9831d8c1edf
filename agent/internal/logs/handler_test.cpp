// Log requests with the docker tool replaced by a stand-in that fails or
// prints garbage; the real tool and engine are in
// tests/integration/compose_driver_test.cpp.
#include "agent/internal/logs/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/runtime/container/test_support.h"
#include "tests/integration/source_dir.h"

namespace tessal::logs {
namespace {

using nlohmann::json;

// Each test points the fetcher at the "fake-docker" fixture program, whose behaviour is chosen by
// FAKE_DOCKER_MODE. Every emitted event is recorded in `sent`.
class LogsHandlerTest : public ::testing::Test {
 protected:
  // setenv changes the whole process environment, so the mode holds for every command run after
  // this call.
  Handler handler(const char* mode) {
    ::setenv("FAKE_DOCKER_MODE", mode, 1);
    return Handler(Fetcher(compose::DockerCLI{.Bin = tessal::testing::dockerFixture("fake-docker").string()}),
                   [this](std::string_view event, nlohmann::ordered_json arg) -> Status {
                     // The event is recorded before `emitFails` is checked, so a reply whose send
                     // fails still shows up in `sent`.
                     sent.push_back({std::string(event), json(arg)});
                     if (emitFails) return fail("ws not connected");
                     return {};
                   },
                   log.logger());
  }

  std::vector<std::pair<std::string, json>> sent;
  bool emitFails = false;
  container::testing::MemoryLog log;
};

// Runs every row against the "fail" mode. A row that never reaches docker gets its validation
// reply, while "a.b" passes ValidName and so surfaces the wrapped "docker ps" error.
TEST_F(LogsHandlerTest, RequestsAreCheckedBeforeAnyCommandRuns) {
  struct Row {
    const char* name;
    std::string arg;
    json want;  // the reply; null: none
  };
  const Row rows[] = {
      {"not an object", "[1]", nullptr},
      {"tail not a number", R"({"request_id":"r","instance_id":"a","tail":"x"})", nullptr},
      {"no request id still answered", R"({"instance_id":"a"})",
       {{"request_id", ""}, {"ok", false}, {"error", "request_id and instance_id are required"}}},
      {"instance id with a space", R"({"request_id":"r","instance_id":"a b"})",
       {{"request_id", "r"}, {"ok", false}, {"error", "invalid instance id"}}},
      {"instance id with a slash", R"({"request_id":"r","instance_id":"a/b"})",
       {{"request_id", "r"}, {"ok", false}, {"error", "invalid instance id"}}},
      {"bad service", R"({"request_id":"r","instance_id":"a","service":"x;y"})",
       {{"request_id", "r"}, {"ok", false}, {"error", "invalid service name"}}},
      {"docker fails", R"({"request_id":"r","instance_id":"a.b","service":"web"})",
       {{"request_id", "r"}, {"ok", false}, {"error", "docker ps: exit status 3"}}},
  };
  auto h = handler("fail");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sent.clear();
    h.handle({row.arg});
    // A null expectation marks a decode failure: nothing is sent and the warning is logged.
    if (row.want.is_null()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(log.has({"decode logs_request"}));
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].first, "agent:logs_response");
      EXPECT_EQ(sent[0].second, row.want);
    }
  }
  sent.clear();
  // With no arguments, handle returns without replying.
  h.handle({});
  EXPECT_TRUE(sent.empty());
}

// Unparsable listings give no matches, and because a service is named there is no fallback, so the
// reply is ErrNoContainer. With `emitFails` set, the lost reply is logged with its request id.
TEST_F(LogsHandlerTest, GarbageListingsFindNoContainerAndLostRepliesAreLogged) {
  auto h = handler("garbage");
  emitFails = true;
  h.handle({R"({"request_id":"r","instance_id":"a","service":"web"})"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second["error"], R"(no container found for instance "a" service "web")");
  EXPECT_TRUE(log.has({"emit logs_response", "ws not connected", "\"request_id\":\"r\""}));
}

// Covers both clamps and the edges of the range: absent or non-positive values give 200, and
// values above 5000 give 5000.
TEST(LogsTailTest, ClampsToTheRange) {
  EXPECT_EQ(Handler::tailFor(std::nullopt), 200);
  EXPECT_EQ(Handler::tailFor(0), 200);
  EXPECT_EQ(Handler::tailFor(-5), 200);
  EXPECT_EQ(Handler::tailFor(1), 1);
  EXPECT_EQ(Handler::tailFor(5000), 5000);
  EXPECT_EQ(Handler::tailFor(10000), 5000);
}

}  // namespace
}  // namespace tessal::logs
