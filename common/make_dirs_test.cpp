/*
 * Checks makeDirs and openDirsNoFollow inside a fresh temporary folder with a fixed umask. The
 * tests cover created modes, existing folders, files in the way, exact error texts, and links
 * planted anywhere on a path. They also confirm that nothing is made or changed at a link's
 * target.
 */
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
    // Canonical, so that the links these tests look for are their own.
    root_ = fs::canonical(mkdtemp(tmpl.data())).string();
    // With the mask fixed at 022, the expected modes don't depend on the caller's environment;
    // TearDown restores the old mask.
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
  // A doubled and a trailing slash must still yield a, b and c.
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
  // 0777 with the 022 mask removed gives 0755.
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

TEST_F(MakeDirsTest, NoFollowCreatesAndOpensTheLastFolder) {
  // The path holds "." and "//", which cleaning removes before the walk.
  auto dir = openDirsNoFollow(root_ + "/a/./b//c/", 0750);
  ASSERT_TRUE(dir) << dir.error().message();
  struct stat viaFd {};
  struct stat viaPath {};
  ASSERT_EQ(fstat(dir->get(), &viaFd), 0);
  ASSERT_EQ(stat((root_ + "/a/b/c").c_str(), &viaPath), 0);
  // The same inode shows that the descriptor is the folder itself, not some element on the way.
  EXPECT_EQ(viaFd.st_ino, viaPath.st_ino);
  EXPECT_EQ(viaPath.st_mode & 0777, 0750u);
  // The descriptor can change the mode, as the bind preparation needs.
  EXPECT_EQ(fchmod(dir->get(), 0711), 0);
  ASSERT_EQ(stat((root_ + "/a/b/c").c_str(), &viaPath), 0);
  EXPECT_EQ(viaPath.st_mode & 0777, 0711u);
  // An existing chain opens as it is.
  EXPECT_TRUE(openDirsNoFollow(root_ + "/a/b", 0700));
}

// A link planted anywhere on the path is refused, and nothing is made or
// changed where it points.
TEST_F(MakeDirsTest, NoFollowRefusesSymbolicLinks) {
  const std::string target = root_ + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  std::ofstream(root_ + "/file") << "x";
  ASSERT_EQ(mkdir((root_ + "/ws").c_str(), 0755), 0);
  // The links point at a folder, at a file and at a missing path, and sit both as the last element
  // and midway.
  ASSERT_EQ(symlink(target.c_str(), (root_ + "/ws/last").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), (root_ + "/ws/middle").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/file").c_str(), (root_ + "/ws/tofile").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/nowhere").c_str(), (root_ + "/ws/dangling").c_str()), 0);
  struct Row {
    const char* name;
    std::string path;
    std::string link;
  };
  const Row rows[] = {
      {"the last element", root_ + "/ws/last", root_ + "/ws/last"},
      {"an element on the way", root_ + "/ws/middle/data", root_ + "/ws/middle"},
      {"a link to a file", root_ + "/ws/tofile", root_ + "/ws/tofile"},
      {"a dangling link", root_ + "/ws/dangling/x", root_ + "/ws/dangling"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto dir = openDirsNoFollow(row.path, 0750);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "\"" + row.link + "\" is a symbolic link");
    EXPECT_TRUE(is(dir.error(), ErrSymlinkInPath));
  }
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing was made through the links: the target keeps mode 0700, has no "data" inside, and
  // "nowhere" was not created.
  EXPECT_FALSE(fs::exists(target + "/data"));
  EXPECT_FALSE(fs::exists(root_ + "/nowhere"));
}

TEST_F(MakeDirsTest, NoFollowFailures) {
  std::ofstream(root_ + "/file") << "x";
  // A file midway fails through the generic open path and does not carry the link kind.
  auto inTheWay = openDirsNoFollow(root_ + "/file/sub", 0755);
  ASSERT_FALSE(inTheWay);
  EXPECT_EQ(inTheWay.error().message(), "open " + root_ + "/file: not a directory");
  EXPECT_FALSE(is(inTheWay.error(), ErrSymlinkInPath));
  auto relative = openDirsNoFollow("relative/dir", 0755);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "open relative/dir: path is not absolute");
}

}  // namespace
}  // namespace tessal
