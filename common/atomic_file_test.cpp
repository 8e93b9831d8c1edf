#include "common/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "tests/support/program_runner.h"

namespace tessal {
namespace {

namespace fs = std::filesystem;
namespace tt = testsupport;

TEST(AtomicFileTest, ReplacesWholeWithModeAndLeavesNoTemporary) {
  tt::TempDir dir;
  const std::string path = (dir.path() / "f").string();
  ASSERT_TRUE(writeFileAtomic(path, "one", 0640));
  ASSERT_TRUE(writeFileAtomic(path, "two", 0600));
  EXPECT_EQ(tt::readText(path), "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
}

TEST(AtomicFileTest, FailureKeepsTheOldFile) {
  tt::TempDir dir;
  // A folder in place of the target: the rename fails after the write.
  const fs::path path = dir.path() / "d";
  fs::create_directory(path);
  tt::writeText(path / "inside", "kept");
  auto st = writeFileAtomic(path, "new", 0640);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("rename " + path.string() + ":"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(tt::readText(path / "inside"), "kept");
  // Only the folder is left: the temporary file went with the failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tessal
