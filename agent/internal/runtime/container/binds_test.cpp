/*
 * Table tests for the lexical bind rule: how instanceWorkspace cleans ids, which sources
 * validateBindSource accepts or refuses and with which message, and how resolveBinds builds bind
 * strings, lists writable sources and stops at the first refusal.
 */
#include "agent/internal/runtime/container/binds.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessal::container {
namespace {

// Any data root: the rule is lexical and never touches the disk.
constexpr std::string_view kRoot = "/srv/agent";

TEST(InstanceWorkspace, IsCleaned) {
  EXPECT_EQ(instanceWorkspace(kRoot, "t1", "i1").path, "/srv/agent/t1/i1");
  EXPECT_EQ(instanceWorkspace(kRoot, "t1", "").path, "/srv/agent/t1");
  // ".." ids are not refused here; they climb to the root or beside it, and validateBindSource
  // refuses that workspace later.
  EXPECT_EQ(instanceWorkspace(kRoot, "t1", "..").path, "/srv/agent");
  EXPECT_EQ(instanceWorkspace(kRoot, "..", "i1").path, "/srv/i1");
}

TEST(ValidateBindSource, Rule) {
  struct Row {
    const char* name;
    std::string templateId;
    std::string instanceId;
    std::string source;
    // Each expected error is matched as a substring of the message, so a row may give only part of
    // it.
    const char* wantError;  // nullptr: accepted
  };
  // The rows follow the rule's order: empty source first, then named volumes (accepted even with
  // control characters or a degenerate workspace), then control characters, then the workspace
  // check, then containment. "/srv/agent/t1/i1x" shows containment is by path component, not text
  // prefix, and an empty instance id still leaves "/srv/agent/t1", strictly below the root.
  const Row rows[] = {
      {"workspace itself", "t1", "i1", "/srv/agent/t1/i1", nullptr},
      {"below the workspace", "t1", "i1", "/srv/agent/t1/i1/data/db", nullptr},
      {"trailing and doubled slashes", "t1", "i1", "/srv/agent/t1//i1/data/", nullptr},
      {"dot-dot that stays inside", "t1", "i1", "/srv/agent/t1/i1/a/../b", nullptr},
      {"named volume", "t1", "i1", "cache", nullptr},
      {"named volume with control characters is Docker's business", "t1", "i1", "ca\nche", nullptr},
      {"named volume with degenerate workspace", "..", "..", "cache", nullptr},
      {"empty instance id: the template folder", "t1", "", "/srv/agent/t1/x", nullptr},
      {"empty source", "t1", "i1", "", "volume source is empty"},
      {"sibling sharing a prefix", "t1", "i1", "/srv/agent/t1/i1x",
       R"(bind source "/srv/agent/t1/i1x" escapes instance workspace "/srv/agent/t1/i1")"},
      {"dot-dot into a sibling", "t1", "i1", "/srv/agent/t1/i1/../i2",
       R"(bind source "/srv/agent/t1/i1/../i2" escapes instance workspace "/srv/agent/t1/i1")"},
      {"host path", "t1", "i1", "/data", R"(bind source "/data" escapes instance workspace)"},
      {"parent of the workspace", "t1", "i1", "/srv/agent/t1", "escapes instance workspace"},
      {"line feed", "t1", "i1", "/srv/agent/t1/i1/a\nb",
       R"(bind source "/srv/agent/t1/i1/a\nb" contains control characters)"},
      {"carriage return", "t1", "i1", "/srv/agent/t1/i1/a\rb", "contains control characters"},
      {"NUL", "t1", "i1", std::string("/srv/agent/t1/i1/a\0b", 20), "contains control characters"},
      {"template id dot-dot", "..", "i1", "/srv/i1",
       R"(refusing bind: degenerate instance workspace "/srv/i1")"},
      {"instance id dot-dot", "t1", "..", "/srv/agent/t1",
       R"(refusing bind: degenerate instance workspace "/srv/agent")"},
      {"both ids empty", "", "", "/srv/agent/x", "refusing bind: degenerate instance workspace"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = validateBindSource(instanceWorkspace(kRoot, row.templateId, row.instanceId), row.source);
    if (row.wantError == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      // ASSERT ends the whole test at the first wrongly accepted row, because reading error() from
      // a value would be invalid.
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(row.wantError), std::string::npos) << got.error().message();
    }
  }
}

// The workspace is passed directly, not built by instanceWorkspace, so the message must quote the
// path as given (for example "/srv/agent/./"), not cleaned.
TEST(ValidateBindSource, DegenerateWorkspaceIsNamedAsGiven) {
  // The root itself, and a sibling folder whose name only begins with the root's.
  for (const char* path : {"/srv/agent/./", "/srv/agentx/t1/i1"}) {
    SCOPED_TRACE(path);
    // The source lies below the path, so only the degenerate-workspace check can refuse it.
    auto got = validateBindSource({std::string(kRoot), path}, std::string(path) + "/x");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), fmt::format("refusing bind: degenerate instance workspace {}", quote(path)));
  }
}

TEST(ResolveBinds, BindStringsAndWritableSources) {
  const Workspace ws = instanceWorkspace(kRoot, "t1", "i1");
  // The fields are source, target, readOnly and agentManaged. The last entry lies outside the
  // workspace but is agent-managed, so it passes unchecked.
  const std::vector<VolumeMount> volumes{
      {"/srv/agent/t1/i1//data/", "/data", false, false},
      {"/srv/agent/t1/i1/conf", "/etc/app", true, false},
      {"cache", "/cache", false, false},
      {"/var/run/tessal/agent.sock", "/run/agent.sock", false, true},
  };
  auto got = resolveBinds(ws, volumes);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Bind strings keep each source exactly as written, including doubled and trailing slashes.
  EXPECT_EQ(got->binds,
            (std::vector<std::string>{"/srv/agent/t1/i1//data/:/data:rw", "/srv/agent/t1/i1/conf:/etc/app:ro",
                                      "cache:/cache:rw", "/var/run/tessal/agent.sock:/run/agent.sock:rw"}));
  // Only the writable bind mount is prepared: not the read-only one, not the
  // named volume, not the agent's own socket.
  EXPECT_EQ(got->writableSources, (std::vector<std::string>{"/srv/agent/t1/i1//data/"}));
}

// "/etc" is refused before the empty source is reached, so the error names "/etc" and not the
// empty one.
TEST(ResolveBinds, FirstRefusedSourceEndsIt) {
  const std::vector<VolumeMount> volumes{
      {"/etc", "/host-etc", true, false},
      {"", "/x", false, false},
  };
  auto got = resolveBinds(instanceWorkspace(kRoot, "t1", "i1"), volumes);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), R"(bind source "/etc" escapes instance workspace "/srv/agent/t1/i1")");
}

}  // namespace
}  // namespace tessal::container
