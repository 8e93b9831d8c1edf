/*
 * Tests building bundles from entries, the built-in key list, trust folders, and the combined
 * template check. That check rebuilds its trust root from the built-in key plus a folder on every
 * call, so folder edits take effect between checks. Keys and signatures come from the test signing
 * helpers and are written into a temporary directory for each test.
 */
#include "agent/internal/trust/bundle.h"

#include <gtest/gtest.h>

#include "agent/internal/trust/embedded_keys.h"
#include "agent/internal/trust/key_dir.h"
#include "agent/internal/trust/minisign_tool_for_tests.h"

namespace tessal::trust {
namespace {

namespace fs = std::filesystem;

// Returns the second line of a public key file, cut to the 56 base64 characters of a 42-byte key
// record.
std::string keyLine(const std::string& pubText) { return pubText.substr(pubText.find('\n') + 1, 56); }

TEST(NewBundle, RefusesNoEntriesAndStopsAtTheFirstBadKey) {
  auto empty = newBundle({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "trust bundle is empty; refusing to start");

  // The error names the second entry, so the first parsed and parsing stopped before the empty
  // third. The label is quoted with its tab escaped.
  auto bad = newBundle({{"good \"one\"", "RWQBAgMEBQYHCKqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"},
                        {"bad\tone.pub", "garbage"},
                        {"never.pub", ""}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "trust key \"bad\\tone.pub\": public key: key line is not valid base64");
}

TEST(NewBundle, DefaultBundleIsEmptyAtVerification) {
  auto res = Bundle{}.verify("x", "y");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "trust bundle empty");
}

TEST(BuiltinEntries, NumbersLabelsAndWritesPublicKeyFileText) {
  testing::TempDir dir;
  auto a = testing::generateKey(dir.path(), "a");
  auto b = testing::generateKey(dir.path(), "b");
  // Two keys joined by ';' give labels numbered from 1 after the prefix.
  auto entries = builtinEntries(keyLine(a.pubText) + ";" + keyLine(b.pubText), "tessal-registry-prod-");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "tessal-registry-prod-1");
  EXPECT_EQ(entries[1].label, "tessal-registry-prod-2");
  // A public key file of 113 characters, naming the same key as minisign's.
  for (const auto& [entry, key] : {std::pair{entries[0], a}, std::pair{entries[1], b}}) {
    // 39 characters of comment prefix, 16 hex digits and a line end come first, then the
    // 56-character key line and a line end: 39 + 16 + 1 + 56 + 1 = 113.
    EXPECT_EQ(entry.pubKey.size(), 113u);
    EXPECT_TRUE(entry.pubKey.starts_with("untrusted comment: minisign public key "));
    EXPECT_TRUE(entry.pubKey.ends_with("\n" + keyLine(key.pubText) + "\n"));
    auto parsed = parsePublicKey(entry.pubKey);
    ASSERT_TRUE(parsed);
    EXPECT_NE(entry.pubKey.find(formatKeyId(parsed->keyId)), std::string::npos);
  }
  // An empty list gives no entries.
  EXPECT_TRUE(builtinEntries("", "x-").empty());
  // A bad build input is kept, so the bundle names it.
  auto bad = newBundle(builtinEntries("not-a-key", "tessal-agent-release-"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("trust key \"tessal-agent-release-1\": "), std::string::npos);
}

TEST(LoadFromDir, ReadsPubFilesInNameOrder) {
  testing::TempDir dir;
  // A folder that does not exist is not an error.
  auto missing = loadFromDir(dir.path() / "absent");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());

  testing::writeText(dir.path() / "b.pub", "bee");
  testing::writeText(dir.path() / "a.pub", "ay");
  testing::writeText(dir.path() / "c.PUB", "suffix is case-sensitive");
  testing::writeText(dir.path() / "notes.txt", "ignored");
  testing::writeText(dir.path() / "pub", "no suffix");
  fs::create_directory(dir.path() / "sub.pub");
  // Only a.pub and b.pub count. c.PUB fails the case-sensitive suffix, "pub" lacks the dot,
  // notes.txt has another suffix and sub.pub is a folder. a.pub comes first even though b.pub was
  // written first.
  auto entries = loadFromDir(dir.path());
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].label, "a.pub");
  EXPECT_EQ((*entries)[0].pubKey, "ay");
  EXPECT_EQ((*entries)[1].label, "b.pub");
}

TEST(LoadFromDir, ReportsFolderAndFileFailures) {
  testing::TempDir dir;
  auto file = dir.path() / "plain-file";
  testing::writeText(file, "x");
  // A plain file where a folder is expected fails at the listing step.
  auto notDir = loadFromDir(file);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "open " + file.string() + ": not a directory");

  auto keys = dir.path() / "keys";
  fs::create_directory(keys);
  // The dangling link ends in .pub and is not seen as a folder, so it is listed and fails only
  // when it is read.
  fs::create_symlink(keys / "gone", keys / "dangling.pub");
  auto unreadable = loadFromDir(keys);
  ASSERT_FALSE(unreadable);
  auto path = (keys / "dangling.pub").string();
  EXPECT_EQ(unreadable.error().message(), "read " + path + ": open " + path + ": no such file or directory");
}

// The template trust root: built-in entries followed by the trust folder,
// rebuilt for every check.
class TemplateTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = testing::generateKey(dir_.path(), "registry");
    extra_ = testing::generateKey(dir_.path(), "extra");
    foreign_ = testing::generateKey(dir_.path(), "foreign");
    manifest_ = dir_.path() / "manifest.yaml";
    testing::writeText(manifest_, "metadata:\n  version: 1.0.0\n");
    // folder_ is not created here, so tests that don't create it see only the built-in key.
    folder_ = dir_.path() / "trust.d";
  }

  // Rebuilds the entries and the bundle on every call. Folder keys are appended after the built-in
  // key, which makes the last folder key the "last tried" label.
  Status check(const testing::MinisignKey& signer, testing::SigForm form = testing::SigForm::Prehashed) {
    auto entries = builtinEntries(keyLine(registry_.pubText), "tessal-registry-prod-");
    auto folderEntries = loadFromDir(folder_);
    if (!folderEntries) return fail(folderEntries.error());
    entries.insert(entries.end(), folderEntries->begin(), folderEntries->end());
    auto bundle = newBundle(entries);
    if (!bundle) return fail(bundle.error());
    return bundle->verify(testing::readText(manifest_), testing::signFile(signer, manifest_, form));
  }

  testing::TempDir dir_;
  testing::MinisignKey registry_, extra_, foreign_;
  fs::path manifest_, folder_;
};

TEST_F(TemplateTrustTest, BuiltInKeyAloneWithoutFolder) {
  for (auto form : {testing::SigForm::Prehashed, testing::SigForm::Legacy}) {
    auto ok = check(registry_, form);
    EXPECT_TRUE(ok) << ok.error().message();
  }
  auto res = check(foreign_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "template signature rejected by all 1 trusted keys (last tried: tessal-registry-prod-1): "
            "signature did not verify");
}

TEST_F(TemplateTrustTest, FolderKeysAddToTheBuiltInKeyAtTheNextCheck) {
  fs::create_directory(folder_);
  // An empty folder adds nothing, so extra is not yet trusted.
  EXPECT_FALSE(check(extra_));
  fs::copy_file(extra_.pub, folder_ / "extra.pub");
  auto ok = check(extra_);
  EXPECT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(check(registry_));
  auto res = check(foreign_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "template signature rejected by all 2 trusted keys (last tried: extra.pub): signature did not verify");

  // Removing the file revokes the key at the next check.
  fs::remove(folder_ / "extra.pub");
  EXPECT_FALSE(check(extra_));
}

TEST_F(TemplateTrustTest, OneGarbageKeyFileBlocksEveryCheck) {
  fs::create_directory(folder_);
  testing::writeText(folder_ / "junk.pub", "untrusted comment: nothing here\n");
  // One folder key that does not parse fails the bundle build, so even the built-in key cannot
  // verify.
  auto res = check(registry_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "trust key \"junk.pub\": public key: missing key line after the untrusted comment");
}

TEST_F(TemplateTrustTest, UnreadableSignatureFailsWithEveryKey) {
  auto entries = builtinEntries(keyLine(registry_.pubText), "tessal-registry-prod-");
  auto bundle = newBundle(entries);
  ASSERT_TRUE(bundle);
  auto sig = testing::signFile(registry_, manifest_, testing::SigForm::Prehashed);
  // Half a signature fails to parse, yet the message matches the one for a wrong key.
  auto res = bundle->verify(testing::readText(manifest_), sig.substr(0, sig.size() / 2));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "template signature rejected by all 1 trusted keys (last tried: tessal-registry-prod-1): "
            "signature did not verify");
}

}  // namespace
}  // namespace tessal::trust
