/*
 * Table tests of cleanPath against Go path.Clean cases, and of withinDir's lexical containment.
 * Each row is traced by its name or by its inputs.
 */
#include "common/cleanpath.h"

#include <gtest/gtest.h>

#include <string>

namespace tessal {
namespace {

TEST(CleanPath, LexicalRules) {
  struct Row {
    const char* name;
    const char* in;
    const char* want;
  };
  // Trace of "../a/../../b": the leading ".." cannot be resolved and is kept, the next ".."
  // removes "a", and the last ".." is appended after the kept one, giving "../../b".
  const Row rows[] = {
      {"empty", "", "."},
      {"root", "/", "/"},
      {"already clean", "/var/lib/tessal", "/var/lib/tessal"},
      {"trailing slash", "/a/b/", "/a/b"},
      {"doubled slashes", "//a///b", "/a/b"},
      {"dot elements", "/a/./b/.", "/a/b"},
      {"dot-dot", "/a/b/../c", "/a/c"},
      {"dot-dot to root", "/a/..", "/"},
      {"dot-dot above root", "/../../x", "/x"},
      {"dot-dot of a longer element", "/var/lib/tessal/t1/..", "/var/lib/tessal"},
      {"relative dot-dot kept", "../a/../../b", "../../b"},
      {"relative to nothing", "a/..", "."},
      {"dots inside names", "/a/..b/.c/", "/a/..b/.c"},
      {"relative", "relative/dir/", "relative/dir"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cleanPath(row.in), row.want);
  }
}

TEST(CleanPath, WithinDir) {
  struct Row {
    const char* dir;
    const char* path;
    bool want;
  };
  // "/a/bc" is not within "/a/b" because the character after the prefix must be a slash.
  // "/a/b/../c" is cleaned to "/a/c" before the comparison, so it falls outside.
  const Row rows[] = {
      {"/a/b", "/a/b", true},
      {"/a/b", "/a/b/c", true},
      {"/a/b/", "/a/b/./c/", true},
      {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},
      {"/a/b", "/a/b/../c", false},
      {"/", "/x", true},
      {"/", "/", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.dir) + " " + row.path);
    EXPECT_EQ(withinDir(row.dir, row.path), row.want);
  }
}

}  // namespace
}  // namespace tessal
