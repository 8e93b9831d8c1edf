/*
 * Tests FileSecretStore, which keeps each secret as the file root/service/account. The tests check
 * the modes of the files and folders it makes. They watch each write step through the fault hook
 * and check that missing, directory, linked and badly named items are handled. They also check
 * that a failed step leaves the stored value as it was.
 */
#include "System/file_secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  // Under umask 022 a file created with default permissions would come out 0644, so seeing 0600
  // shows that the store sets the mode itself.
  UmaskGuard umask(022);
  FakePlaces fake;
  auto root = fake.places().keychainsFolder();
  auto folder = root / "tessalapp.macapp";
  // At each step, the only other file in the folder is the new item under
  // its temporary name: it must already be 0600, before and after the write.
  std::vector<std::string> seen;
  // The hook returns 0, so every step goes ahead; it only records the step, mode and content of
  // each entry except the final name.
  FileSecretStore store(root, [&](WriteStep step) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename() == "desktop-session") continue;
      seen.push_back(std::to_string(static_cast<int>(step)) + ":" + std::to_string(modeOf(entry.path())) + ":" +
                     readText(entry.path()));
    }
    return 0;
  });
  // At step 1 the recorded content is empty, so the temporary file already exists with mode 0600
  // before any byte is written.
  ASSERT_TRUE(store.set("tessalapp.macapp", "desktop-session", "first"));
  ASSERT_TRUE(store.set("tessalapp.macapp", "desktop-session", "second"));

  // The root and the service folder are both 0700.
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "desktop-session"), 0600u);
  EXPECT_EQ(modeOf(fake.places().home() / "Library"), 0755u);  // parents keep the usual mode
  // Steps write (1), sync (2), rename (3) of both saves; 0600 == 384.
  EXPECT_EQ(seen, (std::vector<std::string>{"1:384:", "2:384:first", "3:384:first", "1:384:", "2:384:second",
                                            "3:384:second"}));
  // get returns a result holding an optional: the outer level is success and the inner level is
  // whether the item exists.
  auto got = store.get("tessalapp.macapp", "desktop-session");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("second"));
}

TEST(FileSecretStoreTest, GetAndRemoveOfMissingAndBrokenItems) {
  FakePlaces fake;
  auto root = fake.places().keychainsFolder();
  FileSecretStore store(root);

  // A missing item is a success holding nullopt, and removing a missing item also succeeds.
  auto missing = store.get("tessalapp.macapp", "desktop-session");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_TRUE(store.remove("tessalapp.macapp", "desktop-session"));

  // A directory at the item's path makes get fail with an error that names it as a directory.
  std::filesystem::create_directories(root / "tessalapp.macapp" / "desktop-session");
  auto folder = store.get("tessalapp.macapp", "desktop-session");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message().find("is a directory"), std::string::npos) << folder.error().message();

  writeText(root / "elsewhere", "not a secret of ours");
  // The item name is a symlink to a file outside the store, and get refuses it instead of reading
  // through it.
  std::filesystem::create_symlink(root / "elsewhere", root / "tessalapp.macapp" / "wireguard-private-key");
  EXPECT_FALSE(store.get("tessalapp.macapp", "wireguard-private-key"));

  // Names holding "..", a slash, or an empty part are refused by both get and set, and the file
  // outside the store stays as it was.
  for (auto [service, account] : std::vector<std::pair<std::string, std::string>>{
           {"tessalapp.macapp", "../elsewhere"}, {"..", "elsewhere"}, {"", "x"}, {"tessalapp.macapp", ""}}) {
    SCOPED_TRACE(service + "/" + account);
    EXPECT_FALSE(store.get(service, account));
    EXPECT_FALSE(store.set(service, account, "x"));
  }
  EXPECT_EQ(readText(root / "elsewhere"), "not a secret of ours");
}

TEST(FileSecretStoreTest, FailedWriteLeavesTheOldItem) {
  FakePlaces fake;
  auto root = fake.places().keychainsFolder();
  ASSERT_TRUE(FileSecretStore(root).set("s", "a", "old"));
  // Each step fails with EIO in turn. Every time, set fails, the old content stays, and the folder
  // holds only the item.
  for (auto failing : {WriteStep::create, WriteStep::write, WriteStep::sync, WriteStep::rename}) {
    SCOPED_TRACE(static_cast<int>(failing));
    FileSecretStore store(root, [&](WriteStep step) { return step == failing ? EIO : 0; });
    EXPECT_FALSE(store.set("s", "a", "new"));
    EXPECT_EQ(readText(root / "s" / "a"), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "s"), {}), 1);  // no temporary left
  }
  // remove deletes the item file itself.
  EXPECT_TRUE(FileSecretStore(root).remove("s", "a"));
  EXPECT_FALSE(std::filesystem::exists(root / "s" / "a"));
}

}  // namespace
}  // namespace tessal::app
