// scripts/trust-local-ca against the real engine: containers of this run's
// own names stand for the proxy (the script's TESSAL_PROXY_CONTAINER), with
// this user's store mark or another's, holding the agent's root, a leaf, a
// root without name constraints or nothing. The script trusts only this
// user's proxy's constrained root, says what that allows, and otherwise says
// why not and changes nothing. Each case has a home of its own, reached
// through a symbolic link, as the agent resolves it for its mark.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/internal/ingress/local_authority.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "tests/integration/docker_names.h"
#include "tests/integration/source_dir.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_certificates.h"

namespace tessal::ingress {
namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using ::testing::HasSubstr;
using tessal::testing::kDockerSocket;
using tessal::testing::runId;

constexpr const char* kNickname = "Tessal local proxy CA";

class TrustLocalCaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kDockerSocket)) GTEST_SKIP() << "no Docker engine at " << kDockerSocket;
    auto made = tt::runProgram({tessal::testing::dockerFixture("make-busybox-image").string(), image_}, dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    auto authority = ensureLocalAuthority(dir_.path() / "authority");
    ASSERT_TRUE(authority) << authority.error().message();
    fs::create_directories(dir_.path() / "plain");
    unconstrained_ = std::make_unique<testing::TestCertificates>(dir_.path() / "plain");
    ASSERT_EQ(unconstrained_->problem, "");
  }
  void TearDown() override {
    for (const auto& name : made_) docker({"rm", "-f", name});
    docker({"rmi", "-f", image_});
  }

  tt::RunResult docker(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    return tt::runProgram(args, dir_.path());
  }

  // A home for one case, reached through a link; its store's mark.
  fs::path home(const std::string& name) {
    fs::create_directories(dir_.path() / "homes" / name);
    fs::create_directory_symlink(dir_.path() / "homes" / name, dir_.path() / name);
    return dir_.path() / name;
  }
  static std::string markOf(const fs::path& home) {
    return container::StoreMarkOf(home / "Library/Application Support/tessal/agent.db").value_or("?");
  }

  // A stand-in proxy named for this run, with `mark` (none: unmarked) and,
  // unless empty, `root` as its authority's root certificate.
  std::string proxy(const std::string& name, const std::string& mark, const fs::path& root) {
    const std::string container = "trust-" + name + "-" + runId();
    std::vector<std::string> create = {"create", "--name", container};
    if (!mark.empty()) create.insert(create.end(), {"--label", "tessal.store=" + mark});
    create.push_back(image_);
    made_.push_back(container);
    EXPECT_EQ(docker(create).status, 0) << name;
    if (!root.empty()) {
      const fs::path folder = dir_.path() / ("caddy-" + name);
      fs::create_directories(folder / "authority");
      fs::copy_file(root, folder / "authority/root.crt");
      EXPECT_EQ(docker({"cp", folder.string(), container + ":/etc/caddy"}).status, 0) << name;
    }
    return container;
  }

  tt::RunResult script(const fs::path& home, const std::string& container, std::vector<std::string> args = {},
                       std::vector<std::string> before = {}) {
    std::vector<std::string> argv = std::move(before);
    argv.insert(argv.end(), {"env", "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
                             "TESSAL_PROXY_CONTAINER=" + container});
    argv.push_back((fs::path(tessal::testing::sourceDir()) / "scripts/trust-local-ca").string());
    argv.insert(argv.end(), args.begin(), args.end());
    return tt::runProgram(argv, dir_.path());
  }
  static bool trusts(const fs::path& home) {
    tt::TempDir scratch;
    return tt::runProgram({"certutil", "-d", "sql:" + (home / ".pki/nssdb").string(), "-L", "-n", kNickname},
                          scratch.path())
               .status == 0;
  }
  static fs::path copyIn(const fs::path& home) { return home / ".local/share/tessal/local-ca.crt"; }

  tt::TempDir dir_;
  const std::string image_ = "tessal-trust-ca:" + runId();
  std::vector<std::string> made_;
  std::unique_ptr<testing::TestCertificates> unconstrained_;
};

TEST_F(TrustLocalCaTest, TrustsThisUsersConstrainedRootAndTakesItBack) {
  const fs::path me = home("me");
  const std::string container = proxy("mine", markOf(me), dir_.path() / "authority/root.crt");
  auto run = script(me, container);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::cout << run.out;
  EXPECT_THAT(run.out, HasSubstr("trusting it lets this user's Chromium and Chrome accept any certificate it signs "
                                 "for: localhost and names under it, 127.0.0.0/255.0.0.0, ::1 (and for no other "
                                 "site)"));
  EXPECT_TRUE(trusts(me));
  EXPECT_EQ(tt::readText(copyIn(me)), tt::readText(dir_.path() / "authority/root.crt"));

  auto removed = script(me, container, {"--remove"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  std::cout << removed.out;
  EXPECT_FALSE(trusts(me));
  EXPECT_FALSE(fs::exists(copyIn(me)));
  EXPECT_THAT(removed.out, HasSubstr("Firefox keeps its own store: remove \"Tessal Local Authority - Root\""));
}

// Each refusal names its cause and trusts nothing.
TEST_F(TrustLocalCaTest, RefusesWhatIsNotThisUsersLocalRootAndSaysWhy) {
  const fs::path root = dir_.path() / "authority/root.crt";
  // The mark of the store the user root would have: this home is root's
  // alone (the test's user has homes of its own here).
  const std::string rootsMark = markOf("/root");
  struct Case {
    std::string what;
    std::function<std::string(const fs::path& home)> container;
    std::vector<std::string> before;  // runs the script as another user, or with another engine
    std::string said;
  };
  const std::vector<Case> cases = {
      {"another user's proxy", [&](const fs::path&) { return proxy("roots", rootsMark, root); }, {},
       "belongs to root's Tessal, not to this user's"},
      {"an unknown store's proxy", [&](const fs::path&) { return proxy("unknown", "0123456789abcdef", root); }, {},
       "belongs to another user's Tessal, not to this user's"},
      {"an unmarked proxy", [&](const fs::path&) { return proxy("unmarked", "", root); }, {},
       "carries no store mark: an earlier set-up (no user's Tessal now) left it"},
      {"a leaf certificate",
       [&](const fs::path& home) { return proxy("leaf", markOf(home), unconstrained_->cert); }, {},
       "is no certificate authority"},
      {"a root without name constraints",
       [&](const fs::path& home) { return proxy("plain", markOf(home), unconstrained_->ca); }, {},
       "has no name constraints: it could sign for any site"},
      {"a proxy holding no authority yet", [&](const fs::path& home) { return proxy("empty", markOf(home), {}); }, {},
       "holds no authority at /etc/caddy/authority/root.crt: no app was served"},
      {"no proxy at all", [&](const fs::path&) { return "trust-none-" + runId(); }, {},
       "Tessal makes the proxy when it serves its first app"},
      {"an engine that is down", [&](const fs::path& home) { return proxy("down", markOf(home), root); },
       {"env", "DOCKER_HOST=unix://" + (dir_.path() / "no-engine.sock").string()},
       "the Docker engine is not running"},
      {"a user outside the group docker", [&](const fs::path& home) { return proxy("nobody", markOf(home), root); },
       {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
       "this user has no access to Docker (it is not in the group docker)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path me = home("case" + std::to_string(n++));
    auto run = script(me, c.container(me), {}, c.before);
    std::cout << c.what << ": " << run.err;
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.said)) << c.what;
    EXPECT_FALSE(trusts(me)) << c.what;
    EXPECT_FALSE(fs::exists(copyIn(me))) << c.what;
  }
}

}  // namespace
}  // namespace tessal::ingress
