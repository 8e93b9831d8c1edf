/*
 * Table test of uidFromImageUser over empty and blank text, numbers with a group part, user names,
 * signs and the 32-bit edges.
 */
#include "agent/internal/runtime/container/image_user.h"

#include <gtest/gtest.h>

namespace tessal::container {
namespace {

TEST(ImageUser, UidFromUser) {
  struct Row {
    const char* name;
    const char* user;
    std::optional<uint32_t> want;
  };
  // The last three rows pin the upper edge: 4294967296 overflows, 4294967295 is refused as chown's
  // keep-owner value, and 4294967294 is the largest id accepted.
  const Row rows[] = {
      {"empty is root", "", 0u},
      {"white space only is root", "  \t", 0u},
      {"number", "1000", 1000u},
      {"number and group name", "1000:staff", 1000u},
      {"number and group id", "70:70", 70u},
      {"surrounding white space", " 42 ", 42u},
      {"user name", "app", std::nullopt},
      {"user name and group id", "app:1000", std::nullopt},
      {"empty user part", ":1000", std::nullopt},
      {"signed number", "+5", std::nullopt},
      {"negative number", "-1", std::nullopt},
      {"beyond 32 bits", "4294967296", std::nullopt},
      {"chown's keep-owner value", "4294967295", std::nullopt},
      {"largest id", "4294967294", 4294967294u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(uidFromImageUser(row.user), row.want);
  }
}

}  // namespace
}  // namespace tessal::container
