#include "macapp/Sources/TessalHelperInstall/caller_uid.h"

#include <gtest/gtest.h>

namespace tessal::helperinstall {
namespace {

// The installer under pkexec refuses --root, so the installer's own test
// cannot reach the cases where PKEXEC_UID is accepted: they are here.
TEST(CallerUid, PkexecUidAloneOrAgreeingWithTheFlag) {
  EXPECT_EQ(callerUid(std::nullopt, "4242"), 4242u);
  EXPECT_EQ(callerUid("4242", "4242"), 4242u);
  EXPECT_EQ(callerUid("0", std::nullopt), 0u);
  auto differing = callerUid("0", "4242");
  ASSERT_FALSE(differing);
  EXPECT_EQ(differing.error().message(), "--uid 0 and PKEXEC_UID 4242 name different users");
}

}  // namespace
}  // namespace tessal::helperinstall
