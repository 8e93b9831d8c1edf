// Our bcrypt hashes against Apache's htpasswd: it must accept them as the
// right password (and refuse a wrong one), and its own bcrypt hashes must
// pass our stored-hash check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/internal/basicauth/credentials.h"
#include "agent/internal/basicauth/password_hash.h"
#include "tests/support/program_runner.h"

namespace tessal::basicauth {
namespace {

using tessal::testsupport::runProgram;
using tessal::testsupport::TempDir;
using tessal::testsupport::writeText;

// Each writeFile call overwrites the same one-line htpasswd file in the temporary directory.
class HtpasswdTest : public ::testing::Test {
 protected:
  std::string writeFile(const std::string& user, const std::string& hash) {
    const auto path = dir_.path() / "htpasswd";
    writeText(path, user + ":" + hash + "\n");
    return path.string();
  }
  // htpasswd runs in the temporary directory. Its exit status is left for the caller to check.
  tessal::testsupport::RunResult htpasswd(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"htpasswd"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, dir_.path());
  }

  TempDir dir_;
};

TEST_F(HtpasswdTest, VerifiesOurHashes) {
  struct Row {
    const char* name;
    std::string password;
    std::string wrong;
  };
  // Each wrong password differs from the right one only in its last character. Since bcrypt reads
  // at most 72 bytes, the 72-byte row shows that its last byte still counts.
  const Row rows[] = {
      {"ascii", "correct horse", "correct hors"},
      {"json and shell characters", "p<a>&\"'$x:y", "p<a>&\"'$x:z"},
      {"two-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA8"},
      {"72 bytes, last byte decides", std::string(71, 'p') + "a", std::string(71, 'p') + "b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each password must first pass our own credential rules; otherwise the row would test nothing
    // real.
    ASSERT_TRUE(ValidateCredentials("admin", row.password).has_value());
    auto hash = Hash(row.password);
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    EXPECT_TRUE(ValidHash(*hash)) << *hash;
    const std::string file = writeFile("admin", *hash);
    // -v verifies against the file and -b takes the password from the arguments; a match exits 0.
    auto right = htpasswd({"-vb", file, "admin", row.password});
    EXPECT_EQ(right.status, 0) << right.err;
    auto wrong = htpasswd({"-vb", file, "admin", row.wrong});
    EXPECT_NE(wrong.status, 0) << wrong.err;
  }
}

TEST_F(HtpasswdTest, ItsBcryptHashesPassValidHash) {
  for (const char* cost : {"5", "10"}) {
    SCOPED_TRACE(cost);
    // -n prints "user:hash" instead of writing a file, -B selects bcrypt, and -C sets its cost.
    // Both a low and a common cost are checked.
    auto made = htpasswd({"-nbB", "-C", cost, "admin", "correct horse"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string& out = made.out;
    const auto colon = out.find(':');
    ASSERT_NE(colon, std::string::npos) << out;
    // One line "admin:<hash>", followed by a blank line.
    std::string hash = out.substr(colon + 1, out.find('\n') - colon - 1);
    EXPECT_EQ(hash.substr(0, 4), "$2y$");
    EXPECT_TRUE(ValidHash(hash)) << hash;
    // A hash with a trailing newline must be refused.
    EXPECT_FALSE(ValidHash(hash + "\n"));
  }
}

}  // namespace
}  // namespace tessal::basicauth
