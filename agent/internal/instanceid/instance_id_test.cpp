/*
 * Table test of Validate. Each row holds an id and either an empty refusal, meaning the id must be
 * accepted, or the exact error text. The rows cover the length bounds, the allowed characters, a
 * leading hyphen, path-like ids and the three ids whose "tessal-" names are the agent's own
 * objects.
 */
#include "agent/internal/instanceid/instance_id.h"

#include <gtest/gtest.h>

#include <string>

namespace tessal::instanceid {
namespace {

TEST(InstanceIdTest, OnlyPlainNamesThatMeetNoneOfTheAgentsObjects) {
  struct Row {
    std::string id;
    std::string refusal;  // empty: accepted
  };
  const std::string form = "use 1 to 63 lower-case letters, digits and \"-\", not beginning with \"-\"";
  // Near misses such as "caddy-2" pass, because only exact matches of the agent's names are
  // refused. A 64-byte id is quoted in full, while a 300-byte one is cut to 64 bytes followed by
  // "...".
  const Row rows[] = {
      {"a", ""},
      {"9-x", ""},
      {"blog-a1b2c", ""},
      {"demo-web", ""},
      {"caddy-2", ""},
      {std::string(63, 'a'), ""},
      {"caddy", R"(invalid instance id "caddy": "tessal-caddy" is the name of one of the agent's own objects)"},
      {"caddy-data", R"(invalid instance id "caddy-data": "tessal-caddy-data" is the name of one of the agent's own objects)"},
      {"edge", R"(invalid instance id "edge": "tessal-edge" is the name of one of the agent's own objects)"},
      {"..", R"(invalid instance id "..": )" + form},
      {"", R"(invalid instance id "": )" + form},
      {std::string(64, 'a'), "invalid instance id \"" + std::string(64, 'a') + "\": " + form},
      {std::string(300, 'a'), "invalid instance id \"" + std::string(64, 'a') + "\"...: " + form},
      {"Abc", R"(invalid instance id "Abc": )" + form},
      {"-a", R"(invalid instance id "-a": )" + form},
      {"a_b", R"(invalid instance id "a_b": )" + form},
      {"a/../b", R"(invalid instance id "a/../b": )" + form},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    Status valid = Validate(row.id);
    if (row.refusal.empty()) {
      EXPECT_TRUE(valid) << valid.error().message();
    } else {
      // ASSERT ends the row's check before error() is read on an accepted result.
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().message(), row.refusal);
    }
  }
}

}  // namespace
}  // namespace tessal::instanceid
