/*
 * Table test of parseBridgeGateway covering a named IPv4 gateway, subnet-only entries (one off its
 * boundary), a skipped IPv6 entry, and inputs that must fail.
 */
#include "macapp/Sources/TessalVM/bridge_gateway.h"

#include <gtest/gtest.h>

namespace tessal::vm {
namespace {

TEST(BridgeGatewayTest, GatewayFromTheInspectAnswer) {
  struct Row {
    const char* name;
    const char* body;
    const char* want;  // nullptr: an error
  };
  // "no config" fails because a null Config is not an array; "bad subnet" fails because 33 is past
  // the prefix limit.
  const Row rows[] = {
      {"gateway named", R"({"IPAM":{"Config":[{"Subnet":"172.18.0.0/16","Gateway":"172.18.0.1"}]}})", "172.18.0.1"},
      {"subnet only", R"({"IPAM":{"Config":[{"Subnet":"172.17.0.0/16"}]}})", "172.17.0.1"},
      {"subnet not on its boundary", R"({"IPAM":{"Config":[{"Subnet":"10.9.8.77/24"}]}})", "10.9.8.1"},
      {"IPv6 entry skipped", R"({"IPAM":{"Config":[{"Subnet":"fd00::/64","Gateway":"fd00::1"},{"Subnet":"172.20.0.0/16"}]}})",
       "172.20.0.1"},
      {"no config", R"({"IPAM":{"Config":null}})", nullptr},
      {"no IPAM", R"({"Name":"bridge"})", nullptr},
      {"bad subnet", R"({"IPAM":{"Config":[{"Subnet":"172.17.0.0/33"}]}})", nullptr},
      {"not JSON", "<html>", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parseBridgeGateway(row.body);
    if (row.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      // ASSERT ends the test at the first row that fails unexpectedly, so later rows go unchecked.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, row.want);
    }
  }
}

}  // namespace
}  // namespace tessal::vm
