// Fingerprints and key files agree with OpenSSH's own ssh-keygen.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/internal/signedmut/test_signer.h"
#include "agent/internal/signedmut/user_keys_dir.h"
#include "tests/support/program_runner.h"
#include "common/read_file.h"

namespace tessal::signedmut {
namespace {

namespace tt = tessal::testsupport;

// Runs a program that must succeed; its standard output.
std::string run(const std::vector<std::string>& argv, const std::string& scratch) {
  // A non-zero exit records a failure with the program's error text, but the output is still
  // returned, so the caller carries on with whatever was printed.
  auto result = tt::runProgram(argv, scratch);
  EXPECT_EQ(result.status, 0) << argv[0] << ": " << result.err;
  return result.out;
}

// The fingerprint field of `ssh-keygen -lf` ("256 SHA256:... comment (ED25519)").
std::string sshKeygenFingerprint(const std::string& path, const std::string& scratch) {
  // -E sha256 fixes the hash so that the printed field is comparable with UserKey::Fingerprint.
  // The line is split on whitespace, so the second field is the fingerprint.
  std::istringstream fields(run({"ssh-keygen", "-E", "sha256", "-lf", path}, scratch));
  std::string bits, fingerprint;
  fields >> bits >> fingerprint;
  // 256 is the bit count ssh-keygen reports for any ed25519 key.
  EXPECT_EQ(bits, "256");
  return fingerprint;
}

class SshKeygenTest : public ::testing::Test {
 protected:
  std::string fingerprintOf(const std::string& path) { return sshKeygenFingerprint(path, dir); }

  tt::TempDir temp;
  // Members are set up in declaration order, so temp exists before its path is read. Swapping
  // these two lines would read an unconstructed TempDir.
  std::string dir = temp.path().string();
};

TEST_F(SshKeygenTest, KeysMadeBySshKeygenReadAndFingerprintAlike) {
  for (int i = 0; i < 3; ++i) {
    std::string key = dir + "/id" + std::to_string(i);
    // -N "" gives an empty passphrase, so no prompt blocks the run. Each pass makes a fresh key
    // with its own comment.
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "me@host" + std::to_string(i), "-f", key}, dir);
    auto line = readFile(key + ".pub");
    ASSERT_TRUE(line) << line.error().message();
    auto pub = ParseOpenSSHEd25519(*line);
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ((UserKey{"id.pub", *pub}.Fingerprint()), fingerprintOf(key + ".pub"));

    // The file the agent writes when pinning is one ssh-keygen reads too.
    auto pinned = PinUserKey(dir + "/user-keys.d", *line);
    ASSERT_TRUE(pinned) << pinned.error().message();
    // The file name comes from the returned Label, so ssh-keygen reads exactly the file that
    // PinUserKey wrote.
    EXPECT_EQ(fingerprintOf(dir + "/user-keys.d/" + pinned->key.Label), pinned->key.Fingerprint());
  }
}

TEST_F(SshKeygenTest, LinesWeWriteAreKeysToSshKeygen) {
  for (int i = 0; i < 3; ++i) {
    auto signer = testing::TestSigner::generate();
    std::string path = dir + "/ours" + std::to_string(i) + ".pub";
    // The trailing newline matches how ssh-keygen ends its own .pub files.
    tt::writeText(path, signer.opensshLine("ours") + "\n");
    EXPECT_EQ(signer.userKey("ours.pub").Fingerprint(), fingerprintOf(path));
  }
}

}  // namespace
}  // namespace tessal::signedmut
