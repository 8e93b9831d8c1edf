/*
 * A text of exactly n bytes stays whole; one byte more gets cut and marked.
 */
#include "common/text_preview.h"

#include <gtest/gtest.h>

namespace tessal {
namespace {

TEST(TextPreview, CutsLongTextsAtTheByteCount) {
  EXPECT_EQ(textPreview("0123456789", 10), "0123456789");
  EXPECT_EQ(textPreview("0123456789x", 10), "0123456789…");
  EXPECT_EQ(textPreview("", 0), "");
}

}  // namespace
}  // namespace tessal
