/*
 * Checks that only a count of exactly 1 drops the plural ending, and that zero counts as plural.
 */
#include "Views/Pages/page_texts.h"

#include <gtest/gtest.h>

namespace tessal::app {
namespace {

TEST(PageTextsTest, AddressCountTakesTheEndingUnlessOne) {
  EXPECT_EQ(addressesBoundText(0), "0 addresses bound");
  EXPECT_EQ(addressesBoundText(1), "1 address bound");
  EXPECT_EQ(addressesBoundText(2), "2 addresses bound");
}

}  // namespace
}  // namespace tessal::app
