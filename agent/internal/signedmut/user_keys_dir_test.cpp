/*
 * Tests the user-key folder functions in a fresh temporary directory per test, where dir names a
 * "user-keys.d" inside it that a test creates only when it needs one. Two generated signers give
 * distinct keys; helpers write raw files, list the folder sorted, and read permission bits.
 */
#include "agent/internal/signedmut/user_keys_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/internal/signedmut/test_signer.h"
#include "common/read_file.h"

namespace tessal::signedmut {
namespace {

namespace fs = std::filesystem;
using testing::TestSigner;

class UserKeysDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, and the directory it creates is unique to this test.
    char tmpl[] = "/tmp/signedmut-keys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // Left uncreated so tests can see how a missing folder behaves.
    dir = (root / "user-keys.d").string();
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full access back before removal, for tests that change folder permissions.
    fs::permissions(root, fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  void write(const std::string& name, const std::string& content) {
    fs::create_directories(dir);
    // Creates the folder first, so a test can write files without preparing it.
    std::ofstream(fs::path(dir) / name) << content;
  }
  std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Masks off the file-type bits, keeping the permission and special bits.
    return st.st_mode & 07777;
  }

  fs::path root;
  std::string dir;
  // Each test gets new key pairs, as gtest builds a fresh fixture per test.
  TestSigner a = TestSigner::generate();
  TestSigner b = TestSigner::generate();
};

TEST_F(UserKeysDirTest, MissingFolderHasNoKeysAndNoProblems) {
  auto loaded = LoadUserKeys(dir);
  EXPECT_TRUE(loaded.keys.empty());
  EXPECT_TRUE(loaded.problems.empty());
}

TEST_F(UserKeysDirTest, LoadsPubFilesInNameOrderAndReportsBadOnes) {
  write("b.pub", b.opensshLine("second") + "\n");
  // The second line carries b's key; a.pub must still load as a, since only the first line is
  // read.
  write("a.pub", a.opensshLine() + "\n" + b.opensshLine() + "\n");  // only the first line counts
  write("c.pub.bak", a.opensshLine());
  write("D.PUB", a.opensshLine());
  write("bad.pub", "ssh-rsa AAAA\n");
  // A folder with the ".pub" suffix is skipped, not reported; bad.pub is the only problem
  // expected.
  fs::create_directories(fs::path(dir) / "folder.pub");
  auto loaded = LoadUserKeys(dir);
  ASSERT_EQ(loaded.keys.size(), 2u);
  EXPECT_EQ(loaded.keys[0].Label, "a.pub");
  EXPECT_EQ(loaded.keys[0].Pub, a.pub);
  EXPECT_EQ(loaded.keys[1].Label, "b.pub");
  EXPECT_EQ(loaded.keys[1].Pub, b.pub);
  ASSERT_EQ(loaded.problems.size(), 1u);
  // The path reads dir + "/bad.pub" because joinPath adds the separator.
  EXPECT_EQ(loaded.problems[0].message(),
            "parse " + dir + "/bad.pub: unsupported key type \"ssh-rsa\" (only ssh-ed25519)");
}

TEST_F(UserKeysDirTest, FolderThatCannotBeListedIsOneProblem) {
  fs::create_directories(root);
  // A regular file at dir makes opendir fail with "not a directory", which unlike a missing folder
  // is reported.
  std::ofstream(dir) << "not a folder";
  auto loaded = LoadUserKeys(dir);
  EXPECT_TRUE(loaded.keys.empty());
  ASSERT_EQ(loaded.problems.size(), 1u);
  EXPECT_EQ(loaded.problems[0].message(), "read user-keys dir " + dir + ": open " + dir + ": not a directory");
}

TEST_F(UserKeysDirTest, PinWritesOneFileThroughATemporaryOne) {
  std::string nested = (root / "deeper" / "user-keys.d").string();
  // Leading spaces and the trailing space and newline are trimmed, and two levels of folders are
  // created.
  auto pinned = PinUserKey(nested, "  " + a.opensshLine("me@laptop") + " \n");
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_TRUE(pinned->added);
  EXPECT_EQ(pinned->key.Label, pinFileName(a.pub));
  EXPECT_EQ(pinned->key.Pub, a.pub);
  std::string path = nested + "/" + pinFileName(a.pub);
  auto content = readFile(path);
  ASSERT_TRUE(content);
  // The file holds the trimmed line with exactly one newline.
  EXPECT_EQ(*content, a.opensshLine("me@laptop") + "\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(nested), 0700u);
  // The intermediate folder is created 0700 too.
  EXPECT_EQ(modeOf((root / "deeper").string()), 0700u);

  auto loaded = LoadUserKeys(nested);
  ASSERT_EQ(loaded.keys.size(), 1u);
  EXPECT_EQ(loaded.keys[0].Pub, a.pub);
}

TEST_F(UserKeysDirTest, PinningAPinnedKeyWritesNothing) {
  write("default.pub", a.opensshLine("from the app") + "\n");
  // Set to 0750 so the test can show that pinning into an existing folder leaves its mode alone.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // Same key with another comment: the match is on key bytes, so nothing is written and the app
  // file's label comes back.
  auto pinned = PinUserKey(dir, a.opensshLine("another comment"));
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_FALSE(pinned->added);
  EXPECT_EQ(pinned->key.Label, "default.pub");
  EXPECT_EQ(files(), std::vector<std::string>{"default.pub"});

  // A new key goes beside it; the existing folder keeps its mode.
  auto other = PinUserKey(dir, b.opensshLine());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->added);
  std::vector<std::string> want = {"default.pub", pinFileName(b.pub)};
  // Sorted because the hex name may fall before or after "default.pub".
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files(), want);
  EXPECT_EQ(modeOf(dir), 0750u);
}

TEST_F(UserKeysDirTest, PinRefusesBadLines) {
  struct Row {
    std::string name;
    std::string line;
    std::string want;
  } rows[] = {
      {"empty", " \t\n", "empty public key"},
      {"too long", a.opensshLine(std::string(1024, 'c')), "public key exceeds 1024 bytes"},
      {"two lines", a.opensshLine() + "\n" + b.opensshLine(), "public key must be a single line"},
      {"carriage return", a.opensshLine() + "\rcomment", "public key must be a single line"},
      {"not a key", "ssh-ed25519", "expected 'ssh-ed25519 <base64> [comment]'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = PinUserKey(dir, row.line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.want);
  }
  // Every refusal happens before the folder would be created.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(UserKeysDirTest, FailedPinLeavesNoFileBehind) {
  // A folder squatting on the key's file name makes the final rename fail.
  fs::create_directories(fs::path(dir) / pinFileName(a.pub) / "inside");
  auto got = PinUserKey(dir, a.opensshLine());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("rename pin: rename " + dir + "/.pin-"))
      << got.error().message();
  // Only the squatting folder remains; the temporary file was removed on failure.
  EXPECT_EQ(files(), std::vector<std::string>{pinFileName(a.pub)});
}

TEST_F(UserKeysDirTest, UnpinRemovesEveryFileOfTheFingerprint) {
  write("default.pub", a.opensshLine() + "\n");
  // The pinned file and copy.pub hold the same key, so unpinning it removes 2 files.
  ASSERT_TRUE(PinUserKey(dir, b.opensshLine()));
  write("copy.pub", b.opensshLine("same key again") + "\n");
  // The fingerprint is trimmed like a pinned line, so the space and newline do no harm.
  auto removed = UnpinUserKey(dir, " " + b.userKey("").Fingerprint() + "\n");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(files(), std::vector<std::string>{"default.pub"});

  auto none = UnpinUserKey(dir, b.userKey("").Fingerprint());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // The app's own file goes too when its key is named.
  auto app = UnpinUserKey(dir, a.userKey("").Fingerprint());
  ASSERT_TRUE(app);
  EXPECT_EQ(*app, 1);
  EXPECT_TRUE(files().empty());

  auto empty = UnpinUserKey(dir, "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "fingerprint is required");
}

}  // namespace
}  // namespace tessal::signedmut
