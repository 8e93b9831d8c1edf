/*
 * Checks the exact encoding: an empty inventory gives {"cameras":null}, and one camera gives its
 * members in insertion order.
 */
#include "agent/internal/inventory/inventory.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace tessal::inventory {
namespace {

TEST(InventoryJSON, EmptyIsNullAndCamerasKeepTheirMemberOrder) {
  EXPECT_EQ(json::encode(toJSON(Inventory{})), R"({"cameras":null})");
  // The braces build the camera vector holding one Camera, aggregate-initialized as id, label,
  // kind.
  Inventory one{{{"cam0", "Front door", "usb"}}};
  EXPECT_EQ(json::encode(toJSON(one)), R"({"cameras":[{"id":"cam0","label":"Front door","kind":"usb"}]})");
}

}  // namespace
}  // namespace tessal::inventory
