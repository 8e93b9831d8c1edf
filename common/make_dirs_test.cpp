#include "common/make_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tessal {
namespace {

namespace fs = std::filesystem;

class MakeDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "make_dirs.XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    fs::remove_all(root_);
  }
  std::string root_;
  mode_t oldMask_ = 0;
};

TEST_F(MakeDirsTest, CreatesMissingParentsWithMode) {
  std::string deep = root_ + "/a/b//c/";
  ASSERT_TRUE(makeDirs(deep, 0750).has_value());
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    SCOPED_TRACE(sub);
    struct stat st;
    ASSERT_EQ(stat((root_ + sub).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0750u);
  }
  // Existing folder: success, mode untouched.
  ASSERT_TRUE(makeDirs(root_ + "/a/b", 0700).has_value());
  struct stat st;
  ASSERT_EQ(stat((root_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The umask still applies, as for mkdir(2).
  ASSERT_TRUE(makeDirs(root_ + "/open", 0777).has_value());
  ASSERT_EQ(stat((root_ + "/open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(MakeDirsTest, FileInTheWayFails) {
  std::ofstream(root_ + "/file") << "x";
  struct Row {
    const char* name;
    std::string path;
    std::string want;
  };
  const Row rows[] = {
      {"the path itself is a file", root_ + "/file", "mkdir " + root_ + "/file: not a directory"},
      {"a parent is a file", root_ + "/file/sub/leaf", "mkdir " + root_ + "/file: not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = makeDirs(row.path, 0755);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), row.want);
  }
}

}  // namespace
}  // namespace tessal
