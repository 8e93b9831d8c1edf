// What the file's text is made of is shown against compose's own reader in
// policy_test.cpp; these are the trees no text can stand for.
#include "agent/internal/runtime/compose/compose_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tessal::compose {
namespace {

using nlohmann::json;

TEST(ComposeFileTest, TreesWithoutAFaithfulTextAreRefused) {
  struct Row {
    const char* name;
    json tree;
    std::string want;
  };
  const Row rows[] = {
      // yaml-cpp decodes the escape "\N" to this lone byte.
      {"a value that is not UTF-8", {{"services", {{"web", {{"security_opt", {"\x85"}}}}}}},
       "compose file: services.web.security_opt[0] is not UTF-8 text"},
      {"a key that is not UTF-8", {{"x-tessal-data", {{"a\xff", 1}}}}, "compose file: x-tessal-data.a\xff is not UTF-8 text"},
      {"infinity", {{"x-tessal-data", {1.5, std::numeric_limits<double>::infinity()}}},
       "compose file: x-tessal-data[1] is not a finite number"},
      {"not a number", {{"x-tessal-data", std::numeric_limits<double>::quiet_NaN()}},
       "compose file: x-tessal-data is not a finite number"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = composeFileText(row.tree);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.want);
  }
}

}  // namespace
}  // namespace tessal::compose
