/*
 * Checks that a mark has 32 characters, that a symlinked or dotted path to one database gives the
 * same mark, and that a database in another folder gives a different one.
 */
#include "agent/internal/runtime/container/store_mark.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/program_runner.h"

namespace tessal::container {
namespace {

namespace fs = std::filesystem;

TEST(StoreMark, StableForOneDatabaseAndDistinctBetweenDataRoots) {
  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  auto a = StoreMarkOf(dir.path() / "a" / "agent.db");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->size(), 32u);
  // The same database reached through a symlink or a relative path.
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  // value_or("") makes a failed call compare unequal, so an error fails these checks.
  EXPECT_EQ(StoreMarkOf(dir.path() / "link" / "agent.db").value_or(""), *a);
  EXPECT_EQ(StoreMarkOf(dir.path() / "a" / "." / "agent.db").value_or(""), *a);
  // Here value_or(*a) makes a failed call look equal, so an error fails the inequality check as
  // well.
  EXPECT_NE(StoreMarkOf(dir.path() / "b" / "agent.db").value_or(*a), *a);
}

}  // namespace
}  // namespace tessal::container
