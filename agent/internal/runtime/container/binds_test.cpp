#include "agent/internal/runtime/container/binds.h"

#include <gtest/gtest.h>

namespace tessal::container {
namespace {

TEST(InstanceWorkspace, IsCleaned) {
  EXPECT_EQ(instanceWorkspace("t1", "i1"), "/var/lib/tessal/t1/i1");
  EXPECT_EQ(instanceWorkspace("t1", ""), "/var/lib/tessal/t1");
  EXPECT_EQ(instanceWorkspace("t1", ".."), "/var/lib/tessal");
  EXPECT_EQ(instanceWorkspace("..", "i1"), "/var/lib/i1");
}

TEST(ValidateBindSource, Rule) {
  struct Row {
    const char* name;
    std::string templateId;
    std::string instanceId;
    std::string source;
    const char* wantError;  // nullptr: accepted
  };
  const Row rows[] = {
      {"workspace itself", "t1", "i1", "/var/lib/tessal/t1/i1", nullptr},
      {"below the workspace", "t1", "i1", "/var/lib/tessal/t1/i1/data/db", nullptr},
      {"trailing and doubled slashes", "t1", "i1", "/var/lib/tessal/t1//i1/data/", nullptr},
      {"dot-dot that stays inside", "t1", "i1", "/var/lib/tessal/t1/i1/a/../b", nullptr},
      {"named volume", "t1", "i1", "cache", nullptr},
      {"named volume with control characters is Docker's business", "t1", "i1", "ca\nche", nullptr},
      {"named volume with degenerate workspace", "..", "..", "cache", nullptr},
      {"empty instance id: the template folder", "t1", "", "/var/lib/tessal/t1/x", nullptr},
      {"empty source", "t1", "i1", "", "volume source is empty"},
      {"sibling sharing a prefix", "t1", "i1", "/var/lib/tessal/t1/i1x",
       R"(bind source "/var/lib/tessal/t1/i1x" escapes instance workspace "/var/lib/tessal/t1/i1")"},
      {"dot-dot into a sibling", "t1", "i1", "/var/lib/tessal/t1/i1/../i2",
       R"(bind source "/var/lib/tessal/t1/i1/../i2" escapes instance workspace "/var/lib/tessal/t1/i1")"},
      {"host path", "t1", "i1", "/data", R"(bind source "/data" escapes instance workspace)"},
      {"parent of the workspace", "t1", "i1", "/var/lib/tessal/t1", "escapes instance workspace"},
      {"line feed", "t1", "i1", "/var/lib/tessal/t1/i1/a\nb",
       R"(bind source "/var/lib/tessal/t1/i1/a\nb" contains control characters)"},
      {"carriage return", "t1", "i1", "/var/lib/tessal/t1/i1/a\rb", "contains control characters"},
      {"NUL", "t1", "i1", std::string("/var/lib/tessal/t1/i1/a\0b", 25), "contains control characters"},
      {"template id dot-dot", "..", "i1", "/var/lib/i1",
       R"(refusing bind: degenerate instance workspace "/var/lib/i1")"},
      {"instance id dot-dot", "t1", "..", "/var/lib/tessal/t1",
       R"(refusing bind: degenerate instance workspace "/var/lib/tessal")"},
      {"both ids empty", "", "", "/var/lib/tessal/x", "refusing bind: degenerate instance workspace"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = validateBindSource(instanceWorkspace(row.templateId, row.instanceId), row.source);
    if (row.wantError == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(row.wantError), std::string::npos) << got.error().message();
    }
  }
}

TEST(ValidateBindSource, DegenerateMessageNamesTheWorkspaceAsGiven) {
  auto got = validateBindSource("/var/lib/tessal/./", "/var/lib/tessal/x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), R"(refusing bind: degenerate instance workspace "/var/lib/tessal/./")");
}

TEST(ResolveBinds, BindStringsAndWritableSources) {
  const std::string ws = instanceWorkspace("t1", "i1");
  const std::vector<VolumeMount> volumes{
      {"/var/lib/tessal/t1/i1//data/", "/data", false, false},
      {"/var/lib/tessal/t1/i1/conf", "/etc/app", true, false},
      {"cache", "/cache", false, false},
      {"/var/run/tessal/agent.sock", "/run/agent.sock", false, true},
  };
  auto got = resolveBinds(ws, volumes);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->binds,
            (std::vector<std::string>{"/var/lib/tessal/t1/i1//data/:/data:rw", "/var/lib/tessal/t1/i1/conf:/etc/app:ro",
                                      "cache:/cache:rw", "/var/run/tessal/agent.sock:/run/agent.sock:rw"}));
  // Only the writable bind mount is prepared: not the read-only one, not the
  // named volume, not the agent's own socket.
  EXPECT_EQ(got->writableSources, (std::vector<std::string>{"/var/lib/tessal/t1/i1//data/"}));
}

TEST(ResolveBinds, FirstRefusedSourceEndsIt) {
  const std::vector<VolumeMount> volumes{
      {"/etc", "/host-etc", true, false},
      {"", "/x", false, false},
  };
  auto got = resolveBinds(instanceWorkspace("t1", "i1"), volumes);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), R"(bind source "/etc" escapes instance workspace "/var/lib/tessal/t1/i1")");
}

}  // namespace
}  // namespace tessal::container
