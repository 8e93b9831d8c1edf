#include "agent/internal/ingress/local_authority.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "tests/support/program_runner.h"
#include "tests/support/test_certificates.h"

namespace tessal::ingress {
namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using ::testing::HasSubstr;

class LocalAuthorityTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "authority"; }
  std::string file(const std::string& name) const { return tt::readText(dir() / name); }
  std::string path(const std::string& name) const { return (dir() / name).string(); }
  int modeOf(const fs::path& p) const {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  // openssl's verdict on the leaf "<stem>.pem" under the authority's root,
  // its intermediate given as untrusted: "OK" or the error it names.
  std::string verifyLeaf(const std::string& stem, const std::string& names) {
    const std::string problem = testing::issueServerCertificate(tmp_.path(), stem, path("intermediate.crt"),
                                                                path("intermediate.key"), names);
    if (!problem.empty()) return problem;
    auto run = tt::runProgram({"openssl", "verify", "-CAfile", path("root.crt"), "-untrusted",
                               path("intermediate.crt"), (tmp_.path() / (stem + ".pem")).string()},
                              tmp_.path());
    return run.status == 0 ? "OK" : run.out + run.err;
  }

  tt::TempDir tmp_;
};

// The root and the intermediate sign for local names only: OpenSSL, which
// applies name constraints, accepts a leaf for a name under localhost or a
// loopback address and refuses one for any other site. The keys are the
// agent's alone.
TEST_F(LocalAuthorityTest, SignsForLocalNamesOnlyAndKeepsItsKeysPrivate) {
  auto made = ensureLocalAuthority(dir());
  ASSERT_TRUE(made) << made.error().message();

  auto chain = tt::runProgram({"openssl", "verify", "-CAfile", path("root.crt"), path("intermediate.crt")}, tmp_.path());
  EXPECT_EQ(chain.status, 0) << chain.out << chain.err;
  auto text = tt::runProgram({"openssl", "x509", "-in", path("root.crt"), "-noout", "-ext",
                              "basicConstraints,nameConstraints"},
                             tmp_.path());
  EXPECT_THAT(text.out, HasSubstr("CA:TRUE"));
  EXPECT_THAT(text.out, HasSubstr("Name Constraints: critical"));

  struct Case {
    const char* names;
    bool accepted;
  };
  for (auto [names, accepted] : {Case{"DNS:app.localhost", true}, Case{"DNS:a.b.localhost,IP:127.0.0.1", true},
                                 Case{"DNS:www.example.com", false}, Case{"DNS:localhost.example.com", false},
                                 Case{"DNS:app.localhost,DNS:www.example.com", false},
                                 Case{"IP:192.168.1.1", false}}) {
    const std::string verdict = verifyLeaf("leaf", names);
    if (accepted) {
      EXPECT_EQ(verdict, "OK") << names;
    } else {
      EXPECT_THAT(verdict, HasSubstr("subtree violation")) << names;
    }
  }

  EXPECT_EQ(modeOf(dir()), 0700);
  EXPECT_EQ(modeOf(dir() / "root.key"), 0600);
  EXPECT_EQ(modeOf(dir() / "intermediate.key"), 0600);
  EXPECT_EQ(modeOf(dir() / "root.crt"), 0644);
  ASSERT_EQ(made->files.size(), 4u);
  EXPECT_EQ(made->files[1].name, "root.key");
  EXPECT_TRUE(made->files[1].secret);
  EXPECT_FALSE(made->files[0].secret);
}

// The root's key in a folder of its own, apart from what a proxy sees; one
// an earlier version left beside the certificates moves there, and the root
// stays the same.
TEST_F(LocalAuthorityTest, TheRootsKeyLivesApart) {
  const fs::path keys = tmp_.path() / "root-key";
  auto earlier = ensureLocalAuthority(dir());
  ASSERT_TRUE(earlier) << earlier.error().message();
  const std::string rootKey = file("root.key");

  auto moved = ensureLocalAuthority(dir(), keys);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->id, earlier->id);
  EXPECT_FALSE(fs::exists(dir() / "root.key"));
  EXPECT_EQ(tt::readText(keys / "root.key"), rootKey);
  EXPECT_EQ(modeOf(keys), 0700);
  EXPECT_EQ(modeOf(keys / "root.key"), 0600);
  EXPECT_EQ(moved->files[1].content, rootKey);

  // A stray copy beside the certificates goes; the kept key stays.
  tt::writeText(dir() / "root.key", "stray");
  auto again = ensureLocalAuthority(dir(), keys);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->id, earlier->id);
  EXPECT_FALSE(fs::exists(dir() / "root.key"));

  // Back to a version that keeps the key beside the certificates, which
  // finds none there and makes a root of its own, then forward again: the
  // key that matches root.crt is kept, so the root the user trusted last
  // stays.
  auto downgraded = ensureLocalAuthority(dir());
  ASSERT_TRUE(downgraded) << downgraded.error().message();
  ASSERT_NE(downgraded->id, earlier->id);
  const std::string downgradedKey = file("root.key");
  auto upgraded = ensureLocalAuthority(dir(), keys);
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  EXPECT_EQ(upgraded->id, downgraded->id);
  EXPECT_EQ(tt::readText(keys / "root.key"), downgradedKey);
  EXPECT_FALSE(fs::exists(dir() / "root.key"));

  // Made anew there, too, and still the root of the intermediate.
  fs::remove_all(keys);
  fs::remove_all(dir());
  auto fresh = ensureLocalAuthority(dir(), keys);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(fs::exists(dir() / "root.key"));
  EXPECT_TRUE(fs::exists(keys / "root.key"));
  auto chain = tt::runProgram({"openssl", "verify", "-CAfile", path("root.crt"), path("intermediate.crt")}, tmp_.path());
  EXPECT_EQ(chain.status, 0) << chain.out << chain.err;
}

// Kept while sound; what is missing, broken, mismatched or due is made
// anew, the root only when it has to be, and the id follows every change.
TEST_F(LocalAuthorityTest, KeepsASoundAuthorityAndRepairsTheRest) {
  auto first = ensureLocalAuthority(dir());
  ASSERT_TRUE(first) << first.error().message();
  auto again = ensureLocalAuthority(dir());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->files[1].content, first->files[1].content);

  const fs::path elsewhere = tmp_.path() / "other";
  ASSERT_TRUE(ensureLocalAuthority(elsewhere));
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* what;
    std::function<void()> harm;
    std::chrono::system_clock::time_point at;
    bool newRoot;
  };
  const std::vector<Case> cases = {
      {"intermediate key gone", [&] { fs::remove(dir() / "intermediate.key"); }, now, false},
      {"intermediate of another root",
       [&] {
         fs::copy_file(elsewhere / "intermediate.crt", dir() / "intermediate.crt", fs::copy_options::overwrite_existing);
         fs::copy_file(elsewhere / "intermediate.key", dir() / "intermediate.key", fs::copy_options::overwrite_existing);
       },
       now, false},
      {"root key not a key", [&] { tt::writeText(dir() / "root.key", "-----BEGIN PRIVATE KEY-----\nxx\n"); }, now, true},
      {"root key of another root",
       [&] { fs::copy_file(elsewhere / "root.key", dir() / "root.key", fs::copy_options::overwrite_existing); }, now,
       true},
      {"a month before the end", [] {}, now + std::chrono::hours(24 * (3650 - 20)), true},
  };
  for (const auto& c : cases) {
    const std::string rootBefore = file("root.crt"), idBefore = ensureLocalAuthority(dir())->id;
    c.harm();
    auto repaired = ensureLocalAuthority(dir(), c.at);
    ASSERT_TRUE(repaired) << c.what << ": " << repaired.error().message();
    EXPECT_NE(repaired->id, idBefore) << c.what;
    EXPECT_EQ(file("root.crt") != rootBefore, c.newRoot) << c.what;
    auto chain = tt::runProgram({"openssl", "verify", "-attime",
                                 std::to_string(std::chrono::system_clock::to_time_t(c.at)), "-CAfile",
                                 path("root.crt"), path("intermediate.crt")},
                                tmp_.path());
    EXPECT_EQ(chain.status, 0) << c.what << ": " << chain.out << chain.err;
  }
}

}  // namespace
}  // namespace tessal::ingress
