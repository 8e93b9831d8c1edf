// Fingerprints and key files agree with OpenSSH's own ssh-keygen.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "agent/internal/signedmut/test_signer.h"
#include "agent/internal/signedmut/user_keys_dir.h"
#include "common/read_file.h"

namespace tessal::signedmut {
namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << ": " << out;
  return out;
}

// The fingerprint field of `ssh-keygen -lf` ("256 SHA256:... comment (ED25519)").
std::string sshKeygenFingerprint(const std::string& path) {
  std::istringstream fields(run("ssh-keygen -E sha256 -lf '" + path + "'"));
  std::string bits, fingerprint;
  fields >> bits >> fingerprint;
  EXPECT_EQ(bits, "256");
  return fingerprint;
}

class SshKeygenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/signedmut-ssh-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(SshKeygenTest, KeysMadeBySshKeygenReadAndFingerprintAlike) {
  for (int i = 0; i < 3; ++i) {
    std::string key = dir + "/id" + std::to_string(i);
    run("ssh-keygen -q -t ed25519 -N '' -C 'me@host" + std::to_string(i) + "' -f '" + key + "'");
    auto line = readFile(key + ".pub");
    ASSERT_TRUE(line) << line.error().message();
    auto pub = ParseOpenSSHEd25519(*line);
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ((UserKey{"id.pub", *pub}.Fingerprint()), sshKeygenFingerprint(key + ".pub"));

    // The file the agent writes when pinning is one ssh-keygen reads too.
    auto pinned = PinUserKey(dir + "/user-keys.d", *line);
    ASSERT_TRUE(pinned) << pinned.error().message();
    EXPECT_EQ(sshKeygenFingerprint(dir + "/user-keys.d/" + pinned->key.Label), pinned->key.Fingerprint());
  }
}

TEST_F(SshKeygenTest, LinesWeWriteAreKeysToSshKeygen) {
  for (int i = 0; i < 3; ++i) {
    auto signer = testing::TestSigner::generate();
    std::string path = dir + "/ours" + std::to_string(i) + ".pub";
    {
      FILE* f = ::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs((signer.opensshLine("ours") + "\n").c_str(), f);
      fclose(f);
    }
    EXPECT_EQ(signer.userKey("ours.pub").Fingerprint(), sshKeygenFingerprint(path));
  }
}

}  // namespace
}  // namespace tessal::signedmut
