// The local authority the agent makes for its proxy, as this machine's
// browsers see it once a user trusted its root the way scripts/trust-local-ca
// does (an NSS database in a home of the test's own): NSS (certutil -V) and
// headless Chromium accept a server certificate under it for a name under
// localhost, and refuse one for any other site, though the same key signed
// both. No engine, no Caddy: the leaves are made with openssl and served by
// openssl s_server on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/internal/ingress/local_authority.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/source_dir.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_certificates.h"

namespace tessal::ingress {
namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tessal::testing::AgentProcess;

struct Leaf {
  const char* stem;
  const char* name;
  bool accepted;
};
// Both leaves are signed by the same intermediate, so a different verdict for them can only come
// from the name each one carries.
constexpr Leaf kLeaves[] = {{"local", "app.localhost", true}, {"other", "www.example.com", false}};

class LocalAuthorityTrustTest : public ::testing::Test {
 protected:
  // The authority is made first because the NSS step below imports its root.crt, and each leaf is
  // signed with its intermediate.crt and intermediate.key.
  void SetUp() override {
    auto made = ensureLocalAuthority(authority());
    ASSERT_TRUE(made) << made.error().message();
    fs::create_directories(home() / ".pki/nssdb");
    // The database must exist before any certutil -A can add to it, and --empty-password keeps
    // certutil from asking for one.
    ASSERT_EQ(certutil({"-N", "--empty-password"}).status, 0);
    // "C,," trusts the root as an issuer of SSL server certificates only, leaving the e-mail and
    // code-signing trust fields empty.
    auto trusted = certutil({"-A", "-t", "C,,", "-n", "Tessal local proxy CA", "-i", file("root.crt")});
    ASSERT_EQ(trusted.status, 0) << trusted.err;
    for (const Leaf& leaf : kLeaves) {
      const std::string problem = testing::issueServerCertificate(dir_.path(), leaf.stem, file("intermediate.crt"),
                                                                  file("intermediate.key"), fmt::format("DNS:{}", leaf.name));
      // An empty string means the leaf and its key were written as <tmp>/<stem>.pem and
      // <tmp>/<stem>.key.
      ASSERT_EQ(problem, "");
    }
  }

  fs::path authority() const { return dir_.path() / "authority"; }
  fs::path home() const { return dir_.path() / "home"; }
  // For example, file("root.crt") gives <tmp>/authority/root.crt.
  std::string file(const std::string& name) const { return (authority() / name).string(); }
  // Leaves sit beside the authority folder, not in it, so leafFile({"local",...}, "key") gives
  // <tmp>/local.key.
  std::string leafFile(const Leaf& leaf, const char* ext) const {
    return (dir_.path() / fmt::format("{}.{}", leaf.stem, ext)).string();
  }
  // Every call is pointed at the test's own sql: database under home() and runs in the temp
  // folder, so no NSS database of the user running the suite is read or changed.
  tt::RunResult certutil(std::vector<std::string> args) {
    args.insert(args.begin(), {"certutil", "-d", "sql:" + (home() / ".pki/nssdb").string()});
    return tt::runProgram(args, dir_.path());
  }

  tt::TempDir dir_;
};

TEST_F(LocalAuthorityTrustTest, NssTrustsTheRootForLocalNamesOnly) {
  // The intermediate gets no trust (",,"). It is only added so that certutil can build each leaf's
  // chain up to the trusted root.
  ASSERT_EQ(certutil({"-A", "-t", ",,", "-n", "intermediate", "-i", file("intermediate.crt")}).status, 0);
  for (const Leaf& leaf : kLeaves) {
    ASSERT_EQ(certutil({"-A", "-t", ",,", "-n", leaf.name, "-i", leafFile(leaf, "pem")}).status, 0);
    // -u V verifies the certificate for use as an SSL server, the same use a browser checks.
    auto verdict = certutil({"-V", "-u", "V", "-n", leaf.name});
    std::cout << verdict.out << verdict.err;
    if (leaf.accepted) {
      EXPECT_EQ(verdict.status, 0) << leaf.name;
      EXPECT_THAT(verdict.out, HasSubstr("certificate is valid")) << leaf.name;
    } else {
      EXPECT_NE(verdict.status, 0) << leaf.name;
      // The refusal must be NSS's own complaint about the issuer's permitted names. A chain that
      // fails for some other reason, such as an untrusted root, would not produce this text.
      EXPECT_THAT(verdict.out + verdict.err, HasSubstr("not permitted to issue a certificate with this name"))
          << leaf.name;
    }
  }
}

TEST_F(LocalAuthorityTrustTest, ChromiumTrustsTheRootForLocalNamesOnly) {
  std::vector<std::unique_ptr<AgentProcess>> servers;
  std::vector<std::string> ports, rules;
  for (const Leaf& leaf : kLeaves) {
    // Each leaf gets its own server on port 0, so the system picks a free port. The three paths
    // reach the command as $0, $1 and $2, which needs no quoting. 1>&2 sends all of s_server's
    // output to stderr.
    servers.push_back(std::make_unique<AgentProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec openssl s_server -accept 127.0.0.1:0 -www -cert \"$0\" -key \"$1\" "
                                       "-cert_chain \"$2\" 1>&2",
                                 leafFile(leaf, "pem"), leafFile(leaf, "key"), file("intermediate.crt")},
        AgentProcess::Env{}));
    auto accept = servers.back()->waitForLine("ACCEPT 127.0.0.1:", 30s);
    ASSERT_TRUE(accept) << servers.back()->stderrText();
    ports.push_back(accept->substr(accept->rfind(':') + 1));
    // MAP rules send both names to loopback, so the browser never looks up or contacts the real
    // site.
    rules.push_back(fmt::format("MAP {} 127.0.0.1", leaf.name));
  }
  const std::string socket = (dir_.path() / "browser.sock").string();
  // HOME is set to the test's home so that the browser finds the NSS database in which SetUp
  // trusted the root.
  AgentProcess browser("/usr/bin/node",
                       {(fs::path(tessal::testing::sourceDir()) / "tests/cloud/road_browser.js").string(), "--socket", socket,
                        "--profile", (dir_.path() / "profile").string(), "--host-rules",
                        fmt::format("{}, {}", rules[0], rules[1])},
                       {{"HOME", home().string()}});
  ASSERT_TRUE(browser.waitForLine("road browser ready", 120s)) << browser.stderrText();

  for (size_t i = 0; i < std::size(kLeaves); ++i) {
    const Leaf& leaf = kLeaves[i];
    const std::string url = fmt::format("https://{}:{}/", leaf.name, ports[i]);
    auto opened = tt::runProgram({"curl", "-sS", "--max-time", "180", "--unix-socket", socket, "-d",
                                  nlohmann::json{{"url", url}}.dump(), "http://browser/open"},
                                 dir_.path());
    // Parsing without exceptions yields a discarded value on bad input, so a failed open shows as
    // a failed is_object check together with curl's output.
    auto tab = nlohmann::json::parse(opened.out, nullptr, false);
    ASSERT_TRUE(tab.is_object()) << opened.out << opened.err;
    // The page text is dropped only to keep the printed log short.
    tab.erase("text");
    std::cout << tab.dump() << '\n';
    if (leaf.accepted) {
      EXPECT_EQ(tab.value("status", 0), 200) << tab.dump();
    } else {
      // A refused certificate shows as a navigation error instead of an HTTP status.
      EXPECT_THAT(tab.value("error", ""), HasSubstr("net::ERR_CERT_INVALID")) << tab.dump();
    }
  }
  // The browser is stopped by signal, and its exit result is ignored.
  browser.signal(SIGTERM);
  (void)browser.waitExit(30s);
}

}  // namespace
}  // namespace tessal::ingress
