/*
 * Tests where the relay socket is placed and how its folder is made. Rows cover runtime-folder
 * choice at the byte limit and the folder states ensureRelayFolder accepts, narrows or refuses.
 */
#include "Stack/relay_socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/app/file_modes.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

TEST(RelaySocketTest, RuntimeFolderWhenThereIsOneAndThePathFits) {
  const std::string appFolderSocket = "/home/u/Library/Application Support/tessalapp.macapp/run/docker.sock";
  // "/tessal/docker.sock" adds 19 bytes to the runtime folder.
  const std::string fitsExactly = "/" + std::string(83, 'r');
  struct Row {
    const char* name;
    std::string runtime;
    std::string want;
  };
  const Row rows[] = {
      {"runtime folder", "/run/user/1000", "/run/user/1000/tessal/docker.sock"},
      {"no runtime folder", "", appFolderSocket},
      {"relative runtime folder", "run/user/1000", appFolderSocket},
      {"exactly 103 bytes", fitsExactly, fitsExactly + "/tessal/docker.sock"},
      {"one byte too long", fitsExactly + "r", appFolderSocket},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The arguments are the home, app and runtime folders; the app-folder socket in
    // appFolderSocket is derived from the home path.
    Places places("/home/u", "/opt/Tessal.app", row.runtime);
    EXPECT_EQ(relaySocketPath(places), row.want);
    EXPECT_EQ(relayDockerHost(places), "unix://" + row.want);
  }
}

TEST(RelaySocketTest, FolderIsOursAndPrivateOrRefused) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "tessal";
  const fs::path socket = folder / "docker.sock";
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::string error;  // empty: accepted
    bool needsRoot = false;
  };
  const Row rows[] = {
      {"missing: made private", [] {}, ""},
      {"ours and private",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all);
       },
       ""},
      {"open to others: narrowed",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
       },
       ""},
      {"a link to a private folder of ours",
       [&] {
         fs::create_directory(dir.path() / "elsewhere");
         fs::permissions(dir.path() / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(dir.path() / "elsewhere", folder);
       },
       "mkdir " + folder.string() + ": not a directory"},
      {"another user's",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all);
         // Changing the owner needs root, so this row has needsRoot set and is skipped for other
         // users.
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       "mkdir " + folder.string() + ": owned by uid 65534", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsRoot && ::geteuid() != 0) continue;
    // Both folders are removed before each row, so every row starts from a missing folder.
    fs::remove_all(folder);
    fs::remove_all(dir.path() / "elsewhere");
    row.prepare();
    auto ok = [&] {
      // A umask of 022 would leave group and others read and execute on a new folder; the 0700
      // check below shows that the mode is set explicitly.
      testing::UmaskGuard umask(022);
      return ensureRelayFolder(socket);
    }();
    if (row.error.empty()) {
      ASSERT_TRUE(ok) << ok.error().message();
      EXPECT_EQ(testing::modeOf(folder), 0700u);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), row.error);
    }
  }
  // 120 bytes in one path segment alone exceed 103, whatever the temporary folder's path is.
  const fs::path tooLong = dir.path() / std::string(120, 'x') / "docker.sock";
  auto refused = ensureRelayFolder(tooLong);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("relay socket path too long (")) << refused.error().message();
  // The parent must not exist: the length check refuses the path before any folder is made.
  EXPECT_FALSE(fs::exists(tooLong.parent_path()));
}

}  // namespace
}  // namespace tessal::app
