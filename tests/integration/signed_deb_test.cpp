// scripts/signed-deb.sh against gpg and gpgv: a stand-in apt state (a
// suite's InRelease, signed by a key made here, and its Packages index) and a
// download that the index names, or not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/source_dir.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using ::testing::HasSubstr;

// Both identities get an ed25519 signing key in the same gpg home. Each row of the test chooses
// which of them clear-signs the InRelease.
constexpr const char* kArchive = "archive@tessal.invalid";
constexpr const char* kStranger = "stranger@tessal.invalid";

// Each test gets a fresh TempDir holding its own gpg home, an exported keyring and a lists folder.
// writeSuite fills the deb, index and InRelease, and check runs the script's function against
// them.
class SignedDebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(gnupg());
    // gpg warns when its home directory can be reached by other users, so the permissions are cut
    // to the owner's before the first key is made.
    fs::permissions(gnupg(), fs::perms::owner_all);
    for (const char* user : {kArchive, kStranger}) {
      // A failed key generation ends SetUp, and gtest then skips the test body. The keys never
      // expire, so the signatures stay good whenever the test runs.
      ASSERT_EQ(gpg({"--passphrase", "", "--quick-gen-key", user, "ed25519", "sign", "never"}).status, 0);
    }
    // The keyring holds the archive's key alone.
    auto exported = gpg({"--output", keyring().string(), "--export", kArchive});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // The architecture string is needed for the deb's name and the Packages list's name.
    auto printed = tt::runProgram({"dpkg", "--print-architecture"}, dir_.path());
    ASSERT_EQ(printed.status, 0) << printed.err;
    // Keeps the first line of dpkg's output, e.g. "amd64\n" gives "amd64". If there is no newline,
    // find returns npos and substr takes the whole output.
    arch_ = printed.out.substr(0, printed.out.find('\n'));
    // writeSuite writes packages() and inRelease() into this folder, so it must exist first.
    fs::create_directory(lists());
  }

  // What gpg started for the keys ends with them.
  void TearDown() override { tt::runProgram({"gpgconf", "--homedir", gnupg().string(), "--kill", "all"}, dir_.path()); }

  fs::path gnupg() const { return dir_.path() / "gnupg"; }
  fs::path keyring() const { return dir_.path() / "keyring.gpg"; }
  fs::path lists() const { return dir_.path() / "lists"; }
  // deb(), inRelease() and packages() all embed arch_, so they name the right files only after
  // SetUp has set it.
  fs::path deb() const { return dir_.path() / ("caddy_2.11.4-1_" + arch_ + ".deb"); }
  fs::path inRelease() const { return lists() / "deb.example_debian_dists_sid_InRelease"; }
  fs::path packages() const { return lists() / ("deb.example_debian_dists_sid_main_binary-" + arch_ + "_Packages"); }

  tt::RunResult gpg(std::vector<std::string> args) {
    // The batch options and this test's home go ahead of the caller's arguments, so every gpg call
    // is non-interactive and sees only these keys.
    args.insert(args.begin(), {"gpg", "--batch", "--homedir", gnupg().string()});
    return tt::runProgram(args, dir_.path());
  }

  std::string sha256(const fs::path& file) {
    auto summed = tt::runProgram({"sha256sum", file.string()}, dir_.path());
    EXPECT_EQ(summed.status, 0) << summed.err;
    // sha256sum prints the 64 hex digits first and then the file name, so the first 64 characters
    // are the digest alone.
    return summed.out.substr(0, 64);
  }

  // The deb, an index naming it among other packages and releases, and the
  // suite's InRelease giving the index's hash (unless `listsIndex` is
  // false), clear-signed by `signers`.
  void writeSuite(const std::vector<const char*>& signers, bool listsIndex = true) {
    tt::writeText(deb(), "the archive's caddy\n");
    // Three stanzas. Only the last gives the 2.11.4-1 package for arch_ with the deb's real hash,
    // after a Description that continues onto an indented line. The other two share its name or
    // its version and carry hashes of repeated letters that match no file.
    tt::writeText(packages(), "Package: caddy\nVersion: 2.11.2-1\nArchitecture: " + arch_ +
                                  "\nSHA256: " + std::string(64, 'a') +
                                  "\n\n"
                                  "Package: caddy-doc\nVersion: 2.11.4-1\nArchitecture: all\nSHA256: " +
                                  std::string(64, 'b') +
                                  "\n\n"
                                  "Package: caddy\nVersion: 2.11.4-1\nArchitecture: " + arch_ +
                                  "\nDescription: the proxy\n it serves\nSHA256: " + sha256(deb()) + "\n");
    const fs::path release = dir_.path() / "Release";
    // With listsIndex false, the Release has an empty SHA256 field, so the signed text names no
    // index at all.
    tt::writeText(release, listsIndex ? releaseText(sha256(packages())) : "Origin: Test\nSuite: sid\nSHA256:\n");
    std::vector<std::string> args;
    // One --local-user per signer. With two, gpg clear-signs with both keys, so one InRelease
    // carries both signatures.
    for (const char* signer : signers) args.insert(args.end(), {"--local-user", signer});
    // --yes lets each row overwrite the InRelease that the previous row wrote.
    args.insert(args.end(), {"--yes", "--output", inRelease().string(), "--clearsign", release.string()});
    auto signed_ = gpg(args);
    ASSERT_EQ(signed_.status, 0) << signed_.err;
  }

  // Each listing line is a space, a hash, a size and a path. The Packages.xz line comes first with
  // a hash of repeated 'c's, and the Packages line comes second with the hash the caller passes.
  std::string releaseText(const std::string& packagesSum) const {
    return "Origin: Test\nSuite: sid\nSHA256:\n " + std::string(64, 'c') + " 10 main/binary-" + arch_ +
           "/Packages.xz\n " + packagesSum + " 99 main/binary-" + arch_ + "/Packages\n";
  }

  tt::RunResult check(const fs::path& out, const std::string& version) {
    const std::string script = (fs::path(tessal::testing::sourceDir()) / "scripts/signed-deb.sh").string();
    // The "bash" argument fills $0, so the script path lands in $1. It is sourced, shifted away,
    // and every later argument goes to tessal_signed_deb in order: out, lists, deb, package,
    // version, keyring.
    return tt::runProgram({"bash", "-c", "source \"$1\" && shift && tessal_signed_deb \"$@\"", "bash", script,
                           out.string(), lists().string(), deb().string(), "caddy", version, keyring().string()},
                          dir_.path());
  }

  // Shared by all rows of a test. Each row rewrites the deb, index and InRelease, but output
  // folders accumulate.
  tt::TempDir dir_;
  std::string arch_;
};

TEST_F(SignedDebTest, OnlyACopyMatchingTheSignedIndexPasses) {
  // The change applied after writeSuite, before the script runs.
  enum class Change { none, deb, index, unsignedLinesBefore, folderThere };
  struct Row {
    const char* name;
    std::vector<const char*> signers;
    Change change;
    const char* version;
    std::vector<const char*> fails;  // empty: passes
  };
  const Row rows[] = {
      {"the index's deb", {kArchive}, Change::none, "2.11.4-1", {}},
      {"also signed by a key the keyring lacks", {kArchive, kStranger}, Change::none, "2.11.4-1", {}},
      {"signed by a stranger alone",
       {kStranger},
       Change::none,
       "2.11.4-1",
       {"has no good signature by a key of", "no signed index in"}},
      {"a deb other than the index's", {kArchive}, Change::deb, "2.11.4-1", {"has SHA-256", "but the signed index gives"}},
      {"an index other than the signed one", {kArchive}, Change::index, "2.11.4-1", {"but its signed InRelease gives"}},
      {"unsigned lines before the signed text naming the index",
       {kArchive},
       Change::unsignedLinesBefore,
       "2.11.4-1",
       {"but its signed InRelease gives none"}},
      {"a release the index lacks", {kArchive}, Change::none, "2.11.5-1", {"gives caddy 2.11.5-1 for"}},
      {"a folder someone made already", {kArchive}, Change::folderThere, "2.11.4-1", {"File exists"}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the unsignedLinesBefore row gets a signed Release that names no index.
    writeSuite(row.signers, row.change != Change::unsignedLinesBefore);
    // ++n gives each row its own folder, e.g. checked-1 and checked-2, so one row's copy never
    // satisfies another's checks.
    const fs::path out = dir_.path() / ("checked-" + std::to_string(++n));
    switch (row.change) {
      case Change::none: break;
      case Change::deb: tt::writeText(deb(), "another caddy\n"); break;
      case Change::index: {
        std::string index = tt::readText(packages());
        // "SHA256: " is 8 characters plus 64 hex digits, 72 in all. The deb's hash is swapped for
        // 'd's while the signed InRelease still gives the old index's hash.
        index.replace(index.find("SHA256: " + sha256(deb())), 72, "SHA256: " + std::string(64, 'd'));
        tt::writeText(packages(), index);
        break;
      }
      case Change::unsignedLinesBefore:
        // Puts a Release that does list the real index's hash ahead of the clear-signed text. The
        // only listing of the index is then outside the signature.
        tt::writeText(inRelease(), releaseText(sha256(packages())) + "\n" + tt::readText(inRelease()));
        break;
      // The row expects the script to fail on a folder that already exists.
      case Change::folderThere: fs::create_directory(out); break;
    }
    auto checked = check(out, row.version);
    const fs::path copy = out / "caddy.deb";
    if (row.fails.empty()) {
      ASSERT_EQ(checked.status, 0) << checked.err;
      EXPECT_EQ(tt::readText(copy), "the archive's caddy\n");
      // A copy in a folder of this user's alone: whoever may write the
      // download reaches neither.
      struct stat folder {}, copied {}, downloaded {};
      ASSERT_EQ(::stat(out.c_str(), &folder), 0);
      // The 07777 mask keeps the setuid, setgid and sticky bits too, so the folder must be exactly
      // 0700.
      EXPECT_EQ(folder.st_mode & 07777, 0700u);
      EXPECT_EQ(folder.st_uid, ::geteuid());
      ASSERT_EQ(::stat(copy.c_str(), &copied), 0);
      ASSERT_EQ(::stat(deb().c_str(), &downloaded), 0);
      // A different inode shows the result is a separate file, not a hard link to the download.
      EXPECT_NE(copied.st_ino, downloaded.st_ino);
    } else {
      EXPECT_NE(checked.status, 0);
      // Every listed message must appear in the script's stderr, and no copy may be left behind.
      for (const char* text : row.fails) EXPECT_THAT(checked.err, HasSubstr(text));
      EXPECT_FALSE(fs::exists(copy));
    }
  }
}

}  // namespace
