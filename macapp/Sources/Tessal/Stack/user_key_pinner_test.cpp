/*
 * Tests the key pinner. Fingerprints are compared with ssh-keygen's on freshly made keys, and the
 * malformed lines are checked to be ones ssh-keygen rejects as well. pin, hasPinnedKey and
 * unpinAll run against a fake Places, with checks on file text, modes, the agent's own key files
 * and a keys path blocked by a file.
 */
#include "Stack/user_key_pinner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/app/fake_places.h"
#include "tests/support/app/file_modes.h"
#include "tests/support/app/ssh_key.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

using testsupport::readText;
using testsupport::writeText;

using testing::modeOf;
using testing::SshKey;
using testing::UmaskGuard;

TEST(UserKeyPinnerTest, FingerprintAgreesWithSshKeygen) {
  testsupport::TempDir dir;
  SshKey ed = testing::makeSshKey(dir.path(), "ed25519");
  SshKey rsa = testing::makeSshKey(dir.path(), "rsa");
  ASSERT_TRUE(ed.fingerprint.starts_with("SHA256:")) << ed.fingerprint;

  // Skips the 12 characters of "ssh-ed25519 " and takes the blob up to the next space, where the
  // comment begins.
  std::string blob = ed.line.substr(12, ed.line.find(' ', 12) - 12);
  std::string noComment = "ssh-ed25519 " + blob;

  struct Case {
    std::string name;
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {"line with comment and line feed", ed.line, ed.fingerprint},
      {"no comment, extra spaces", "  ssh-ed25519   " + blob + "  ", ed.fingerprint},
      {"rsa", rsa.line, std::nullopt},
      {"one word", "ssh-ed25519", std::nullopt},
      {"empty", "", std::nullopt},
      {"non-base64 character", "ssh-ed25519 " + blob.substr(0, 10) + "!" + blob.substr(11), std::nullopt},
      {"padding in the middle", "ssh-ed25519 " + blob.substr(0, 8) + "=" + blob.substr(8), std::nullopt},
      {"one character short", "ssh-ed25519 " + blob.substr(0, blob.size() - 1), std::nullopt},
      {"stray padding at the end", noComment + "=", std::nullopt},
      {"unused bits set", "ssh-ed25519 AAAAAB==", std::nullopt},
      {"url-safe alphabet", "ssh-ed25519 AAAA-_AA", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserKeyPinner::fingerprint(c.line), c.want) << c.name;
    if (c.want) {
      // 7 characters for "SHA256:" plus 43, the unpadded base64 length of a 32-byte digest: 256
      // bits at six bits a character, rounded up.
      EXPECT_EQ(c.want->size(), 7u + 43u) << c.name;
      EXPECT_EQ(c.want->find('='), std::string::npos) << c.name;
    }
  }
  // What ssh-keygen refuses, we refuse too.
  for (const auto& c : cases) {
    // Only the rejected ed25519 cases: the rsa line is a real key that ssh-keygen reads, and only
    // fingerprint refuses it.
    if (c.want || c.name == "rsa") continue;
    writeText(dir.path() / "odd.pub", c.line + "\n");
    auto listed = testsupport::runProgram({"ssh-keygen", "-lf", (dir.path() / "odd.pub").string()}, dir.path());
    EXPECT_NE(listed.status, 0) << c.name << ": ssh-keygen read " << listed.out;
  }
}

TEST(UserKeyPinnerTest, PinWritesOneLinePrivatelyAndLeavesTheAgentsKeys) {
  testing::FakePlaces fake;
  const Places& places = fake.places();
  auto dir = UserKeyPinner::keysDirectory(places);
  {
    // A fixed umask, so the modes checked below do not depend on the one the test runs with.
    UmaskGuard umask(022);
    EXPECT_EQ(dir, places.home() / "Library/Application Support/tessal/user-keys.d");
    EXPECT_FALSE(UserKeyPinner::hasPinnedKey(places));
    // Leading blank lines, spaces and the trailing CR LF are all trimmed, and one line feed is
    // written back.
    ASSERT_TRUE(UserKeyPinner::pin(places, "\n  ssh-ed25519 AAAAfirst me@host.localhost\r\n\n"));
  }
  EXPECT_EQ(readText(dir / "default.pub"), "ssh-ed25519 AAAAfirst me@host.localhost\n");
  EXPECT_EQ(modeOf(dir / "default.pub"), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  // The agent data folder above the keys folder is made by pin too, also 0700.
  EXPECT_EQ(modeOf(places.agentDataFolder()), 0700u);
  EXPECT_TRUE(UserKeyPinner::hasPinnedKey(places));

  // A key written by the agent beside ours must survive a second pin untouched.
  writeText(dir / "0123456789abcdef.pub", "ssh-ed25519 AAAAagent\n");
  ::chmod(dir.c_str(), 0750);
  ASSERT_TRUE(UserKeyPinner::pin(places, "ssh-ed25519 AAAAsecond"));
  EXPECT_EQ(readText(dir / "default.pub"), "ssh-ed25519 AAAAsecond\n");
  EXPECT_EQ(readText(dir / "0123456789abcdef.pub"), "ssh-ed25519 AAAAagent\n");
  EXPECT_EQ(modeOf(dir), 0750u);  // an existing folder keeps its mode

  UserKeyPinner::unpinAll(places);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(UserKeyPinner::hasPinnedKey(places));
  UserKeyPinner::unpinAll(places);  // nothing left: no effect, no failure
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::exists(places.agentDataFolder()));
}

TEST(UserKeyPinnerTest, OnlyPubFilesCountAsPinned) {
  testing::FakePlaces fake;
  auto dir = UserKeyPinner::keysDirectory(fake.places());
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(UserKeyPinner::hasPinnedKey(fake.places()));
  writeText(dir / "notes.txt", "x");
  // A temporary file named like ours does not count: only the ending ".pub" does.
  writeText(dir / "default.pub.tmp", "x");
  EXPECT_FALSE(UserKeyPinner::hasPinnedKey(fake.places()));
  writeText(dir / "laptop.pub", "x");
  EXPECT_TRUE(UserKeyPinner::hasPinnedKey(fake.places()));
}

TEST(UserKeyPinnerTest, PinFailsWhenTheKeysFolderIsAFile) {
  testing::FakePlaces fake;
  auto dir = UserKeyPinner::keysDirectory(fake.places());
  std::filesystem::create_directories(dir.parent_path());
  writeText(dir, "in the way");
  auto pinned = UserKeyPinner::pin(fake.places(), "ssh-ed25519 AAAA");
  ASSERT_FALSE(pinned);
  // The error names the step and the blocked path, followed by the OS reason text.
  EXPECT_EQ(pinned.error().message(), "mkdir " + dir.string() + ": not a directory");
  EXPECT_FALSE(UserKeyPinner::hasPinnedKey(fake.places()));
}

}  // namespace
}  // namespace tessal::app
