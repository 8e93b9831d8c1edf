/*
 * Tests the allow-list parser against a table of inputs. When run as root, it then walks one file
 * through modes, owners and contents that CallerAllowList must accept or refuse.
 */
#include "macapp/Sources/TessalHelper/caller_allow_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/program_runner.h"

namespace tessal::helper {
namespace {

namespace tt = testsupport;

TEST(CallerList, Parsing) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::set<uid_t>> want;  // nullopt: refused as a whole
  };
  const Row rows[] = {
      {"one per line", "1000\n0\n", std::set<uid_t>{0, 1000}},
      {"blank lines, comments, spaces", "\n# the app's user\n  1000  \n\n", std::set<uid_t>{1000}},
      {"no final newline", "501", std::set<uid_t>{501}},
      {"empty", "", std::set<uid_t>{}},
      {"a name", "alice\n", std::nullopt},
      {"negative", "-1\n", std::nullopt},
      {"two on a line", "1000 1001\n", std::nullopt},
      {"the no-uid value", "4294967295\n", std::nullopt},
      {"too large", "4294967296\n", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parseCallerList(row.text);
    // Success or failure is compared first, so a nullopt row passes whenever parsing fails,
    // whatever the error text.
    EXPECT_EQ(got.has_value(), row.want.has_value());
    if (got && row.want) {
      EXPECT_EQ(*got, *row.want);
    }
  }
}

TEST(CallerAllowList, OnlyASafeFileAllowsAnybody) {
  // Both chown and the root-owner check in load() need euid 0, so other users skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "the file must be owned by root";
  tt::TempDir dir;
  const auto path = dir.path() / "helper-callers";
  const helperkit::PeerInfo member{1234, 1000};
  const helperkit::PeerInfo stranger{1234, 1001};
  CallerAllowList list(path.string());

  EXPECT_FALSE(list.allows(member)) << "missing file";

  tt::writeText(path, "1000\n");
  ::chmod(path.c_str(), 0644);
  EXPECT_TRUE(list.allows(member));
  EXPECT_FALSE(list.allows(stranger));
  EXPECT_FALSE(list.allows(std::nullopt)) << "no credentials";

  ::chmod(path.c_str(), 0664);
  EXPECT_FALSE(list.allows(member)) << "group-writable";
  ::chmod(path.c_str(), 0646);
  EXPECT_FALSE(list.allows(member)) << "writable by others";
  ::chmod(path.c_str(), 0600);
  // 0600 still passes: only the group and other write bits are refused, not a lack of read bits.
  EXPECT_TRUE(list.allows(member));

  ASSERT_EQ(::chown(path.c_str(), 1000, 0), 0);
  EXPECT_FALSE(list.allows(member)) << "not owned by root";
  // Restores root ownership so each later case fails for its own reason only.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);

  tt::writeText(path, "1000\nbob\n");
  EXPECT_FALSE(list.allows(member)) << "a bad line refuses the whole file";

  tt::writeText(path, "1000\n");
  const auto link = dir.path() / "link";
  // The link points at a valid file, yet O_NOFOLLOW in load() makes open fail on it.
  std::filesystem::create_symlink(path, link);
  EXPECT_FALSE(CallerAllowList(link.string()).allows(member)) << "symlink";
}

}  // namespace
}  // namespace tessal::helper
