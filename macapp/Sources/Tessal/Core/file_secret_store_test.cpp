/*
 * Tests FileSecretStore on folders under FakePlaces: the mode of a new item at each write step,
 * missing and broken items, planted items, and writes that fail part way. The write fault hook
 * serves two ends: returning 0 it lets a test look at the folder between steps, and returning an
 * errno it makes that step fail.
 */
#include "Core/file_secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/support/app/fake_places.h"
#include "tests/support/app/file_modes.h"

namespace tessal::app {
namespace {

using testing::FakePlaces;
using testsupport::readText;
using testsupport::writeText;

using testing::modeOf;
using testing::UmaskGuard;

TEST(FileSecretStoreTest, NewItemIsPrivateFromItsFirstByte) {
  // Under umask 022 a plainly created file would be 0644, so seeing 0600 shows the store sets the
  // mode itself.
  UmaskGuard umask(022);
  FakePlaces fake;
  auto root = fake.places().keychainsFolder();
  auto folder = root / "tessalapp.macapp";
  // At each step, the only other file in the folder is the new item under
  // its temporary name: it must already be 0600, before and after the write.
  std::vector<std::string> seen;
  FileSecretStore store(root, [&](WriteStep step) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      // Skips the item's final name, so only the file under its temporary name is recorded; at the
      // second save the first item already sits under that name.
      if (entry.path().filename() == "desktop-session") continue;
      seen.push_back(std::to_string(static_cast<int>(step)) + ":" + std::to_string(modeOf(entry.path())) + ":" +
                     readText(entry.path()));
    }
    // Returning 0 lets every step go on.
    return 0;
  });
  ASSERT_TRUE(store.set("tessalapp.macapp", "desktop-session", "first"));
  ASSERT_TRUE(store.set("tessalapp.macapp", "desktop-session", "second"));

  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "desktop-session"), 0600u);
  EXPECT_EQ(modeOf(fake.places().home() / "Library"), 0755u);  // parents keep the usual mode
  // Steps write (1), sync (2), rename (3) of both saves; 0600 == 384.
  EXPECT_EQ(seen, (std::vector<std::string>{"1:384:", "2:384:first", "3:384:first", "1:384:", "2:384:second",
                                            "3:384:second"}));
  auto got = store.get("tessalapp.macapp", "desktop-session");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("second"));
}

TEST(FileSecretStoreTest, GetAndRemoveOfMissingAndBrokenItems) {
  FakePlaces fake;
  auto root = fake.places().keychainsFolder();
  FileSecretStore store(root);

  auto missing = store.get("tessalapp.macapp", "desktop-session");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_TRUE(store.remove("tessalapp.macapp", "desktop-session"));

  // A folder at the item's path must give an error naming a directory rather than an empty result.
  std::filesystem::create_directories(root / "tessalapp.macapp" / "desktop-session");
  auto folder = store.get("tessalapp.macapp", "desktop-session");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message().find("is a directory"), std::string::npos) << folder.error().message();

  writeText(root / "elsewhere", "not a secret of ours");
  // A link at the item's path is refused, and the file it points to is checked to be unchanged
  // afterwards.
  std::filesystem::create_symlink(root / "elsewhere", root / "tessalapp.macapp" / "wireguard-private-key");
  EXPECT_FALSE(store.get("tessalapp.macapp", "wireguard-private-key"));
  EXPECT_EQ(readText(root / "elsewhere"), "not a secret of ours");

  // Each pair fails the name check before any file is touched; "../elsewhere" would otherwise
  // reach root/elsewhere.
  for (auto [service, account] : std::vector<std::pair<std::string, std::string>>{
           {"tessalapp.macapp", "../elsewhere"}, {"..", "elsewhere"}, {"", "x"}, {"tessalapp.macapp", ""}}) {
    SCOPED_TRACE(service + "/" + account);
    EXPECT_FALSE(store.get(service, account));
    EXPECT_FALSE(store.set(service, account, "x"));
  }
  EXPECT_EQ(readText(root / "elsewhere"), "not a secret of ours");
}

// Only a file of this user that nobody else may read or write is a secret:
// a planted one is refused, whatever it holds.
TEST(FileSecretStoreTest, ItemsAreCheckedOnTheFileOpened) {
  // Only root can hand a file to another uid with chown.
  ASSERT_EQ(::geteuid(), 0u) << "the test hands an item to another user";
  FakePlaces fake;
  auto root = fake.places().keychainsFolder();
  FileSecretStore store(root);
  ASSERT_TRUE(store.set("s", "a", "ours"));
  const auto item = root / "s" / "a";
  struct Row {
    const char* name;
    std::function<void()> plant;
    std::string error;
  } rows[] = {
      {"a link to another file",
       [&] { std::filesystem::create_symlink(root / "s" / "other", item); },
       "open " + item.string() + ": too many levels of symbolic links"},
      {"another user's file",
       [&] {
         writeText(item, "planted");
         ::chmod(item.c_str(), 0600);
         ASSERT_EQ(::chown(item.c_str(), 65534, 65534), 0);
       },
       "keychain item s/a: owned by uid 65534"},
      {"readable by others",
       [&] {
         writeText(item, "leaked");
         ::chmod(item.c_str(), 0644);
       },
       "keychain item s/a: open to other users (mode 0644)"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0); }, "read " + item.string() + ": invalid argument"},
  };
  // The link row points at a private file of this user, so that row can fail only because of the
  // link itself.
  writeText(root / "s" / "other", "ours too");
  ::chmod((root / "s" / "other").c_str(), 0600);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with no item, since mkfifo and create_symlink fail when the name exists.
    std::filesystem::remove(item);
    row.plant();
    auto got = store.get("s", "a");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.error);
  }
}

TEST(FileSecretStoreTest, FailedWriteLeavesTheOldItem) {
  FakePlaces fake;
  auto root = fake.places().keychainsFolder();
  ASSERT_TRUE(FileSecretStore(root).set("s", "a", "old"));
  // Makes each of the four steps fail in turn, each time against the same stored "old" item.
  for (auto failing : {WriteStep::create, WriteStep::write, WriteStep::sync, WriteStep::rename}) {
    SCOPED_TRACE(static_cast<int>(failing));
    FileSecretStore store(root, [&](WriteStep step) { return step == failing ? EIO : 0; });
    EXPECT_FALSE(store.set("s", "a", "new"));
    EXPECT_EQ(readText(root / "s" / "a"), "old");
    // Only "a" is left in the service folder, so each failed write removed its temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "s"), {}), 1);  // no temporary left
  }
  EXPECT_TRUE(FileSecretStore(root).remove("s", "a"));
  EXPECT_FALSE(std::filesystem::exists(root / "s" / "a"));
}

}  // namespace
}  // namespace tessal::app
