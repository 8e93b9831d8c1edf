/*
 * Tests release signature verification using two minisign keys generated in a temporary folder for
 * each test. Artefacts are signed by "release", or by "registry", whose signatures must be
 * rejected. Every case passes an explicit ReleaseTrust, so the host's built-in keys and trust
 * folder play no part. The cases cover having no key at all, folder keys reread on every call,
 * built-in keys and their labels, how folder and key-file failures are reported, and the
 * environment override of the folder.
 */
#include "agent/internal/selfupdate/verify_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/internal/trust/embedded_keys.h"
#include "agent/internal/trust/minisign_tool_for_tests.h"

namespace tessal::selfupdate {
namespace {

namespace fs = std::filesystem;
namespace tt = trust::testing;

class VerifyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets fresh key pairs and a fresh artefact under its own temporary folder.
    release_ = tt::generateKey(dir_.path(), "release");
    registry_ = tt::generateKey(dir_.path(), "registry");
    artifact_ = dir_.path() / "tessal-agent.tar.gz";
    tt::writeText(artifact_, "tarball");
    // Only the path is set here. Tests create the folder when they need it, so an absent folder is
    // itself a case.
    folder_ = dir_.path() / "release-trust.d";
  }

  static std::vector<trust::KeyEntry> builtin(const tt::MinisignKey& key, std::string_view prefix) {
    // Skips the first line of the minisign public key file and keeps the 56-character base64 key
    // line that follows it.
    return trust::builtinEntries(key.pubText.substr(key.pubText.find('\n') + 1, 56), prefix);
  }

  Status verify(const tt::MinisignKey& signer, const ReleaseTrust& from) {
    // Signs the artefact afresh in prehashed form on every call.
    return verifyFile(tt::readText(artifact_), tt::signFile(signer, artifact_, tt::SigForm::Prehashed), from);
  }

  tt::TempDir dir_;
  tt::MinisignKey release_, registry_;
  fs::path artifact_, folder_;
};

TEST_F(VerifyFileTest, NoKeyAnywhereIsErrNoKeys) {
  // A missing folder with no built-in keys gives ErrNoKeys, not a load error.
  auto res = verify(release_, ReleaseTrust{{}, folder_});
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrNoKeys));
  EXPECT_EQ(res.error().message(), "no release signing keys trusted");

  fs::create_directory(folder_);
  // A file without the ".pub" suffix adds no key.
  tt::writeText(folder_ / "README", "not a key");
  res = verify(release_, ReleaseTrust{{}, folder_});
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrNoKeys));
}

TEST_F(VerifyFileTest, FolderKeysVerifyAndAreReadEveryTime) {
  fs::create_directory(folder_);
  fs::copy_file(release_.pub, folder_ / "release.pub");
  auto ok = verify(release_, ReleaseTrust{{}, folder_});
  EXPECT_TRUE(ok) << ok.error().message();

  auto foreign = verify(registry_, ReleaseTrust{{}, folder_});
  ASSERT_FALSE(foreign);
  EXPECT_FALSE(is(foreign.error(), ErrNoKeys));
  // The expected text is the trust bundle's, which names the last key tried by its file name.
  EXPECT_EQ(foreign.error().message(),
            "template signature rejected by all 1 trusted keys (last tried: release.pub): signature did not verify");

  // Deleting the key after a successful check makes the next call fail, which shows the folder is
  // reread on each call.
  fs::remove(folder_ / "release.pub");
  EXPECT_TRUE(is(verify(release_, ReleaseTrust{{}, folder_}).error(), ErrNoKeys));
}

TEST_F(VerifyFileTest, BuiltInReleaseKeyComesFirstAndTemplateKeysAreNotTrusted) {
  auto from = ReleaseTrust{builtin(release_, "tessal-agent-release-"), folder_};
  auto keys = loadReleaseKeys(from);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  // Built-in labels are the given prefix followed by a count starting at 1.
  EXPECT_EQ((*keys)[0].label, "tessal-agent-release-1");
  EXPECT_TRUE(verify(release_, from));

  auto res = verify(registry_, from);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "template signature rejected by all 1 trusted keys (last tried: tessal-agent-release-1): "
            "signature did not verify");
}

TEST_F(VerifyFileTest, FolderFailuresAreWrapped) {
  // A plain file at the folder path makes loading fail, and the error gains the "load <folder>: "
  // prefix.
  tt::writeText(folder_, "a file where the folder should be");
  auto res = verify(release_, ReleaseTrust{builtin(release_, "tessal-agent-release-"), folder_});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "load " + folder_.string() + ": open " + folder_.string() + ": not a directory");

  fs::remove(folder_);
  fs::create_directory(folder_);
  tt::writeText(folder_ / "bad.pub", "RWQ");
  res = verify(release_, ReleaseTrust{builtin(release_, "tessal-agent-release-"), folder_});
  ASSERT_FALSE(res);
  // This error has no "load" prefix, so a malformed key file fails after loading succeeds, with
  // the file named.
  EXPECT_EQ(res.error().message(), "trust key \"bad.pub\": public key: key line is not valid base64");
}

TEST(ReleaseTrustDir, EnvironmentOverridesWhenNotEmpty) {
  // The variable is saved and restored so that other tests in the process see it unchanged.
  const char* saved = std::getenv("TESSAL_RELEASE_TRUST_DIR");
  std::string restore = saved ? saved : "";
  ::unsetenv("TESSAL_RELEASE_TRUST_DIR");
  EXPECT_EQ(releaseTrustDir(), "/etc/tessal/release-trust.d");
  ::setenv("TESSAL_RELEASE_TRUST_DIR", "", 1);
  EXPECT_EQ(releaseTrustDir(), "/etc/tessal/release-trust.d");
  ::setenv("TESSAL_RELEASE_TRUST_DIR", "/tmp/x", 1);
  EXPECT_EQ(releaseTrustDir(), "/tmp/x");
  // ReleaseTrust's default member reads the variable when the struct is constructed.
  EXPECT_EQ(ReleaseTrust{}.folder, "/tmp/x");
  if (saved) {
    ::setenv("TESSAL_RELEASE_TRUST_DIR", restore.c_str(), 1);
  } else {
    ::unsetenv("TESSAL_RELEASE_TRUST_DIR");
  }
}

}  // namespace
}  // namespace tessal::selfupdate
