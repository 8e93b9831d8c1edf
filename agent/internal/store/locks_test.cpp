/*
 * Tests exclusivity locks on a store whose fixture already holds instances i1 and i2. Covered:
 * re-acquiring by the same holder, refusal for another instance, release and delete freeing the
 * group, a lost insert race reported as held, other insert failures reported as themselves, and
 * read errors that quote the group name.
 */
#include <gtest/gtest.h>

#include "agent/internal/store/store_test_fixture.h"

namespace tessal::store::testing {
namespace {

class LocksTest : public OpenedStoreTest {
 protected:
  // The fixture creates i1 and i2 first, because lock rows must reference existing instances.
  LocksTest() : OpenedStoreTest({"i1", "i2"}) {}
};

TEST_F(LocksTest, OneHolderPerGroupUntilReleasedOrDeleted) {
  EXPECT_EQ(store->GetLockHolder("gpu").value(), "");
  ASSERT_TRUE(store->TryAcquireLock("gpu", "i1"));
  ASSERT_TRUE(store->TryAcquireLock("gpu", "i1"));
  auto st = store->TryAcquireLock("gpu", "i2");
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrLockHeld));
  EXPECT_EQ(st.error().message(), "exclusivity lock already held");
  EXPECT_EQ(store->GetLockHolder("gpu").value(), "i1");

  ASSERT_TRUE(store->ReleaseLocksForInstance("i1"));
  ASSERT_TRUE(store->ReleaseLocksForInstance("i1"));
  ASSERT_TRUE(store->TryAcquireLock("gpu", "i2"));
  // Deleting the holder removes its lock row by cascade, which frees the group for i1 again.
  ASSERT_TRUE(store->DeleteInstance("i2"));
  EXPECT_EQ(store->GetLockHolder("gpu").value(), "");
  EXPECT_TRUE(store->TryAcquireLock("gpu", "i1"));
}

TEST_F(LocksTest, InsertLosingTheRaceIsHeld) {
  // The trigger makes i2's insert collide with a row for the group that its
  // read did not see, as when another task takes the group in between (the
  // engine undoes the trigger's row with the failed statement).
  exec("CREATE TRIGGER steal BEFORE INSERT ON exclusivity_locks WHEN NEW.instance_id = 'i2' "
       "BEGIN INSERT INTO exclusivity_locks VALUES (NEW.group_name, 'i1', 0); END;");
  auto st = store->TryAcquireLock("gpu", "i2");
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrLockHeld));
  EXPECT_EQ(st.error().message(), "exclusivity lock already held");
}

TEST_F(LocksTest, OtherInsertFailuresAreNotReportedAsHeld) {
  // "ghost" is not an instance, so the insert fails its foreign key. That failure must keep its
  // own message and must not look like ErrLockHeld.
  auto st = store->TryAcquireLock("gpu", "ghost");
  ASSERT_FALSE(st);
  EXPECT_FALSE(is(st.error(), ErrLockHeld));
  EXPECT_EQ(st.error().message(), "insert exclusivity lock \"gpu\": FOREIGN KEY constraint failed");
  EXPECT_EQ(store->GetLockHolder("gpu").value(), "");
}

TEST_F(LocksTest, ArgumentsAreRequired) {
  for (auto [group, id] : {std::pair{"", "i1"}, std::pair{"gpu", ""}}) {
    auto st = store->TryAcquireLock(group, id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "group and instance id are required");
  }
}

TEST_F(LocksTest, ReadErrorNamesTheGroup) {
  exec("DROP TABLE exclusivity_locks");
  // The trailing newline shows that quote() escapes the group name in the message, as \"gpu\\n\".
  auto holder = store->GetLockHolder("gpu\n");
  ASSERT_FALSE(holder);
  EXPECT_EQ(holder.error().message(), "read exclusivity lock \"gpu\\n\": no such table: exclusivity_locks");
}

}  // namespace
}  // namespace tessal::store::testing
