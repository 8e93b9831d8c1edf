/*
 * Runs makePrivateFolder against each thing that may already stand at the path: nothing, our own
 * folders with wider modes, another user's folder, a link and a file. Each row checks either a
 * 0700 result or the exact error text.
 */
#include "Core/private_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/support/app/file_modes.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;

// The uid the folder is handed to; it also appears in the expected error.
constexpr uid_t kNobody = 65534;

TEST(PrivateFolderTest, TakesOnlyAFolderOfThisUserAndNarrowsIt) {
  testing::UmaskGuard umask(022);
  testsupport::TempDir dir;
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> plant;  // what is at the path before
    std::string error;                           // a fragment; empty: taken, 0700
  } rows[] = {
      {"new", [](const fs::path&) {}, ""},
      {"ours, 0755", [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms(0755)); }, ""},
      {"ours, 0711 and set-gid", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 02711); }, ""},
      {"another user's",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0700));
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       "owned by uid 65534"},
      {"a link to a folder of ours",
       [&](const fs::path& p) {
         fs::create_directory(dir.path() / "real");
         fs::create_directory_symlink(dir.path() / "real", p);
       },
       "not a directory"},
      {"a file", [](const fs::path& p) { testsupport::writeText(p, "x"); }, "not a directory"},
  };
  // Only root can chown a folder to another uid, so the test refuses to run otherwise.
  ASSERT_EQ(::geteuid(), 0u) << "the test hands a folder to another user";
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own numbered parent, so one row's leftovers never meet the next row.
    const fs::path path = dir.path() / std::to_string(i++) / "private";
    fs::create_directories(path.parent_path());
    row.plant(path);
    auto made = makePrivateFolder(path);
    if (row.error.empty()) {
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_EQ(modeOf(path), 0700u);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "mkdir " + path.string() + ": " + row.error);
  }
  // The link row's target keeps its 0755 because the folder is opened without following links.
  EXPECT_EQ(modeOf(dir.path() / "real"), 0755u) << "a link's target is not narrowed";
}

}  // namespace
}  // namespace tessal::app
