/*
 * Checks that wrapping joins the messages while is() still finds the sentinel two levels down by
 * its address and not by its text. It also checks that quote escapes quotes, newlines and invalid
 * bytes.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace tessal {
namespace {

constexpr Sentinel ErrTest{"test sentinel"};
constexpr Sentinel ErrOther{"test sentinel"};

TEST(Error, WrapKeepsCauseAndKind) {
  Error base = ErrTest;
  Error wrapped = wrap("outer", wrap("inner", base));
  EXPECT_EQ(wrapped.message(), "outer: inner: test sentinel");
  EXPECT_TRUE(is(wrapped, ErrTest));
  // Same text, different identity.
  EXPECT_FALSE(is(wrapped, ErrOther));
  EXPECT_FALSE(is(Error("test sentinel"), ErrTest));
}

TEST(Error, QuoteLikeGo) {
  EXPECT_EQ(quote("a\"b\n"), R"("a\"b\n")");
  EXPECT_EQ(quote("\xff"), R"("\xff")");
  EXPECT_EQ(quote("grp-1"), R"("grp-1")");
}

}  // namespace
}  // namespace tessal
