// Our minisign verifier against keys and signatures made by the minisign
// tool, with the tool's own verdict as the reference, and the agent's
// "verify-release" command as a user runs it.

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/internal/selfupdate/verify_file.h"
#include "agent/internal/trust/bundle.h"
#include "agent/internal/trust/minisign.h"
#include "agent/internal/trust/minisign_tool_for_tests.h"

namespace tessal {
namespace {

namespace fs = std::filesystem;
namespace tt = trust::testing;

// Replaces one base64 character in the middle of line `line` (0-based) by a
// different one, so the decoded record differs in one byte.
std::string flipBase64Char(std::string sig, int line) {
  size_t start = 0;
  for (int i = 0; i < line; ++i) start = sig.find('\n', start) + 1;
  size_t at = start + 30;
  // Toggling between two base64 digits always yields a different character that still decodes.
  sig[at] = sig[at] == 'A' ? 'B' : 'A';
  return sig;
}

// Two fresh keys, an artifact, and a trust folder that holds only the release key, so every
// rejection names exactly one tried key.
class MinisignPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = tt::generateKey(dir_.path(), "release");
    other_ = tt::generateKey(dir_.path(), "other");
    artifact_ = dir_.path() / "tessal-agent-linux.tar.gz";
    // The explicit 18 covers all bytes: the three gzip header bytes, a space, 13 letters and the
    // newline.
    tt::writeText(artifact_, std::string("\x1f\x8b\x08 tarball bytes\n", 18));
    folder_ = dir_.path() / "release-trust.d";
    fs::create_directory(folder_);
    // The other key stays outside the folder, so signatures made with it must be rejected.
    fs::copy_file(key_.pub, folder_ / "release.pub");
  }

  // What the minisign tool says about the same content and signature.
  bool minisignAccepts(const std::string& content, const std::string& sig) {
    // The fixed file names are overwritten on each call, so a run only ever checks the row being
    // tested.
    auto file = dir_.path() / "check";
    tt::writeText(file, content);
    tt::writeText(dir_.path() / "check.minisig", sig);
    auto run = tt::runProgram({"minisign", "-V", "-q", "-p", key_.pub.string(), "-m", file.string(), "-x",
                               (dir_.path() / "check.minisig").string()},
                              dir_.path());
    // An exit status of 0 from `minisign -V` is the tool's acceptance.
    return run.status == 0;
  }

  tt::TempDir dir_;
  tt::MinisignKey key_, other_;
  fs::path artifact_, folder_;
};

TEST_F(MinisignPeerTest, AgreesWithMinisignOnGenuineAndTamperedSignatures) {
  const std::string content = tt::readText(artifact_);
  // Each row is checked under both signature forms, and the trace names the form that failed.
  for (auto form : {tt::SigForm::Prehashed, tt::SigForm::Legacy}) {
    const bool prehashed = form == tt::SigForm::Prehashed;
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    const std::string sig = tt::signFile(key_, artifact_, form, "timestamp:1700000000\tfile:tessal-agent-linux.tar.gz");
    // Confirms that signFile produced the requested form before any row relies on it.
    ASSERT_EQ(sig.substr(sig.find('\n') + 1, 2), prehashed ? "RU" : "RW");  // "ED" / "Ed"

    std::string flippedContent = content;
    // Byte 5 is 'a' (after three header bytes, a space and 't'); XOR 0x20 turns it into 'A'.
    flippedContent[5] ^= 0x20;
    std::string alteredComment = sig;
    // 20 is the length of "timestamp:1700000000" (10 + 10 characters); only the digits change.
    alteredComment.replace(alteredComment.find("timestamp:1700000000"), 20, "timestamp:1800000000");

    struct Row {
      const char* name;
      std::string content;
      std::string sig;
      bool verifies;
    };
    const Row rows[] = {
        {"genuine", content, sig, true},
        {"flipped content byte", flippedContent, sig, false},
        {"appended content byte", content + "x", sig, false},
        {"flipped signature byte", content, flipBase64Char(sig, 1), false},
        {"altered trusted comment", content, alteredComment, false},
        {"flipped global signature byte", content, flipBase64Char(sig, 3), false},
        {"signed by another key", content, tt::signFile(other_, artifact_, form), false},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      // The reference tool is checked first, so a wrong row in the table shows up even when our
      // verifier agrees with it.
      EXPECT_EQ(minisignAccepts(row.content, row.sig), row.verifies) << "the peer disagrees with the table";
      auto res = selfupdate::verifyFile(row.content, row.sig, {{}, folder_});
      EXPECT_EQ(res.has_value(), row.verifies);
      if (!row.verifies && !res) {
        EXPECT_EQ(res.error().message(),
                  "template signature rejected by all 1 trusted keys (last tried: release.pub): "
                  "signature did not verify");
      }
    }
  }
}

TEST_F(MinisignPeerTest, ClearErrorsForWhatDoesNotVerify) {
  const std::string content = tt::readText(artifact_);
  const std::string sig = tt::signFile(key_, artifact_, tt::SigForm::Prehashed);
  auto key = trust::parsePublicKey(key_.pubText);
  auto otherKey = trust::parsePublicKey(other_.pubText);
  ASSERT_TRUE(key && otherKey);

  // The search for "trusted comment:" starts after the first newline, so the cut keeps the
  // untrusted comment and the signature line, 2 of the 4 lines.
  auto truncated = trust::parseSignature(sig.substr(0, sig.find("trusted comment:", sig.find('\n'))));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(), "signature: truncated: 2 of 4 lines");

  auto parsed = trust::parseSignature(sig);
  ASSERT_TRUE(parsed);
  // A key whose id differs is reported by id before any signature check is made.
  auto wrongKey = trust::verifySignature(*otherKey, *parsed, content);
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().message(), "signature key id " + trust::formatKeyId(key->keyId) +
                                            " does not match public key id " + trust::formatKeyId(otherKey->keyId));

  auto comment = trust::parseSignature(flipBase64Char(sig, 1));
  ASSERT_TRUE(comment);
  auto flipped = trust::verifySignature(*key, *comment, content);
  ASSERT_FALSE(flipped);
  EXPECT_EQ(flipped.error().message(), "signature does not match the content");

  // Cut the key line itself: minisign writes the key id in the comment
  // without leading zeros, so a cut at a fixed offset of the whole text
  // would land mid-quad now and then.
  const size_t keyLine = key_.pubText.find('\n') + 1;
  // 24 base64 characters decode to 18 bytes, while a full record is 42 (a 2-byte tag, an 8-byte id
  // and a 32-byte key).
  auto truncatedKey = trust::newBundle({{"release.pub", key_.pubText.substr(0, keyLine + 24)}});
  ASSERT_FALSE(truncatedKey);
  EXPECT_EQ(truncatedKey.error().message(), "trust key \"release.pub\": public key: key record is 18 bytes, want 42");
}

// The agent binary as a user runs it, with the release trust folder moved
// out of /etc through TESSAL_RELEASE_TRUST_DIR.
class VerifyReleaseCommandTest : public MinisignPeerTest {
 protected:
  tt::RunResult run(std::vector<std::string> args, const fs::path& folder) {
    // A missing TESSAL_AGENT_BIN is recorded as a failure, but the run still goes ahead with
    // "tessal-agent" from PATH.
    const char* bin = std::getenv("TESSAL_AGENT_BIN");
    EXPECT_NE(bin, nullptr);
    args.insert(args.begin(), {bin ? bin : "tessal-agent", "verify-release"});
    // The trust folder is passed only through the environment, so each row can point at its own
    // folder.
    return tt::runProgram(args, dir_.path(), {{"TESSAL_RELEASE_TRUST_DIR", folder.string()}});
  }
};

TEST_F(VerifyReleaseCommandTest, ExitStatusesAndMessages) {
  auto sigPath = dir_.path() / "release.minisig";
  tt::writeText(sigPath, tt::signFile(key_, artifact_, tt::SigForm::Prehashed));
  auto otherSig = dir_.path() / "other.minisig";
  tt::writeText(otherSig, tt::signFile(other_, artifact_, tt::SigForm::Legacy));
  auto missing = dir_.path() / "missing";
  auto notAFolder = dir_.path() / "not-a-folder";
  tt::writeText(notAFolder, "x");
  const std::string file = artifact_.string();

  struct Row {
    const char* name;
    std::vector<std::string> args;
    fs::path folder;
    int status;
    std::string err;
  };
  // Status 1 means a rejection, including a trust folder that cannot be loaded; status 2 means a
  // usage or read error, before any key is tried.
  const Row rows[] = {
      {"signed by a trusted key", {"--file", file, "--sig", sigPath.string()}, folder_, 0,
       "verify-release: OK (tessal-agent-linux.tar.gz)\n"},
      {"one-dash flags with equals", {"-file=" + file, "-sig=" + sigPath.string()}, folder_, 0,
       "verify-release: OK (tessal-agent-linux.tar.gz)\n"},
      {"signed by another key", {"--file", file, "--sig", otherSig.string()}, folder_, 1,
       "verify-release: SIGNATURE REJECTED: template signature rejected by all 1 trusted keys "
       "(last tried: release.pub): signature did not verify\n"},
      {"signature over other bytes", {"--file", sigPath.string(), "--sig", sigPath.string()}, folder_, 1,
       "verify-release: SIGNATURE REJECTED: template signature rejected by all 1 trusted keys "
       "(last tried: release.pub): signature did not verify\n"},
      {"release folder is a file", {"--file", file, "--sig", sigPath.string()}, notAFolder, 1,
       "verify-release: SIGNATURE REJECTED: load " + notAFolder.string() + ": open " + notAFolder.string() +
           ": not a directory\n"},
      {"no arguments", {}, folder_, 2, "verify-release: --file and --sig are required\n"},
      {"sig missing", {"--file", file}, folder_, 2, "verify-release: --file and --sig are required\n"},
      {"artifact unreadable", {"--file", missing.string(), "--sig", sigPath.string()}, folder_, 2,
       "verify-release: read file: open " + missing.string() + ": no such file or directory\n"},
      {"signature unreadable", {"--file", file, "--sig", dir_.path().string()}, folder_, 2,
       "verify-release: read sig: read " + dir_.path().string() + ": is a directory\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = run(row.args, row.folder);
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(res.err, row.err);
    // Every outcome, including OK, goes to standard error.
    EXPECT_EQ(res.out, "");
  }
}

TEST_F(VerifyReleaseCommandTest, NoReleaseKeyTrusted) {
  // Built-in keys would make the agent trust a key even with no folder, so the no-key message
  // cannot appear.
  if (!selfupdate::embeddedReleaseKeys().empty()) GTEST_SKIP() << "this build has built-in release keys";
  auto sigPath = dir_.path() / "release.minisig";
  tt::writeText(sigPath, tt::signFile(key_, artifact_, tt::SigForm::Prehashed));
  for (const auto& folder : {dir_.path() / "absent", dir_.path() / "empty"}) {
    SCOPED_TRACE(folder.filename().string());
    // Creating the folder is harmless when it already exists; "absent" is never created.
    fs::create_directories(dir_.path() / "empty");
    auto res = run({"--file", artifact_.string(), "--sig", sigPath.string()}, folder);
    // An absent folder and an empty one give the same status 2 and the same message.
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(res.err, "verify-release: no release keys trusted (unsigned-migration window)\n");
  }
}

// An unknown flag and -h both exit 2 and print usage, but only the unknown flag adds the "not
// defined" line.
TEST_F(VerifyReleaseCommandTest, FlagErrorsAndHelpPrintUsage) {
  auto bad = run({"--bogus", "x"}, folder_);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("Usage of verify-release:"), std::string::npos) << bad.err;

  auto help = run({"-h"}, folder_);
  EXPECT_EQ(help.status, 2);
  EXPECT_EQ(help.err.find("flag provided"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("path to the artifact to verify (tarball or install.sh)"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("path to the detached .minisig signature"), std::string::npos) << help.err;
  EXPECT_EQ(help.out, "");
}

}  // namespace
}  // namespace tessal
