/*
 * Checks the manifest probes against one manifest that exercises every member they read. It also
 * checks them against rows of unreadable or mis-shaped manifests, where each probe must give its
 * empty answer, and checks the rule that host_service must be a non-empty mapping. The same file
 * tests decodeBase64 on both alphabets and trustDir on its environment override. The tables name
 * each row through SCOPED_TRACE, so a failure points at its case.
 */
#include "agent/internal/manifest/probes.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/internal/manifest/base64.h"
#include "agent/internal/manifest/verify.h"

namespace tessal::manifest {
namespace {

// The configSchema list holds a secret, a non-secret, an entry with no key, a type that differs
// only in letter case, and a second secret; so only "pw" and "api" come back, in that order.
constexpr const char* kManifest = R"(
metadata:
  version: 1.10
spec:
  minSudoLevel: power
  runtime:
    type: system
    system:
      host_service: {binary: ollama}
  configSchema:
    - {key: pw, type: secret}
    - {key: name, type: string}
    - {type: secret}
    - {key: token, type: Secret}
    - {key: api, type: secret}
)";

TEST(ProbesTest, AnswerFromTheMembersTheyRead) {
  EXPECT_EQ(extractVersion(kManifest), "1.10");  // as written, not the number 1.1
  EXPECT_EQ(extractMinSudoLevel(kManifest), "power");
  EXPECT_EQ(runtimeType(kManifest), "system");
  EXPECT_TRUE(hasHostService(kManifest));
  EXPECT_EQ(secretConfigKeys(kManifest), (std::vector<std::string>{"pw", "api"}));
}

TEST(ProbesTest, AbsentMembersAndUnreadableManifests) {
  struct Row {
    const char* name;
    std::string manifest;
  };
  // In "wrong shapes", metadata is a list, runtime a scalar and configSchema a mapping rather than
  // a list, so none of the probes reach a value. The JSON row loads because the YAML parser
  // accepts JSON text.
  const Row rows[] = {
      {"not yaml", "spec: [unclosed"},
      {"empty", ""},
      {"null members", "metadata: {version: null}\nspec: {runtime: {type: ~}, minSudoLevel: null}\n"},
      {"wrong shapes", "metadata: [1]\nspec: {runtime: text, configSchema: {key: pw, type: secret}}\n"},
      {"json without the members", R"({"spec": {"runtime": {}}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(extractVersion(row.manifest), "");
    EXPECT_EQ(extractMinSudoLevel(row.manifest), "");
    EXPECT_EQ(runtimeType(row.manifest), "");
    EXPECT_FALSE(hasHostService(row.manifest));
    EXPECT_TRUE(secretConfigKeys(row.manifest).empty());
  }
}

TEST(ProbesTest, HostServiceMustBeANonEmptyMapping) {
  EXPECT_FALSE(hasHostService("spec: {runtime: {system: {host_service: {}}}}"));
  // A scalar host_service, or only a managed_service block, does not count.
  EXPECT_FALSE(hasHostService("spec: {runtime: {system: {host_service: ollama}}}"));
  EXPECT_FALSE(hasHostService("spec: {runtime: {system: {managed_service: {binary: x}}}}"));
  EXPECT_TRUE(hasHostService(R"({"spec": {"runtime": {"system": {"host_service": {"binary": "ollama"}}}}})"));
}

TEST(Base64Test, AcceptsBothAlphabetsWithAndWithoutPadding) {
  // "\xfb\xff" uses the two characters that differ between the alphabets.
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"standard padded", "+/8=", "\xfb\xff"},
      {"standard unpadded", "+/8", "\xfb\xff"},
      {"url-safe padded", "-_8=", "\xfb\xff"},
      {"url-safe unpadded", "-_8", "\xfb\xff"},
      {"surrounding white space", " \n aGVsbG8=\t\n", "hello"},
      {"line breaks inside", "aGVs\nbG8=", "hello"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decodeBase64(row.in);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, row.want);
  }
  // The bad inputs are an invalid character, too much padding, data after the padding, and one
  // character from each alphabet in the same text; each must fail with the same message.
  for (const char* bad : {"a!b=", "aGVsbG8===", "aGVsbG8==x", "+_8="}) {
    SCOPED_TRACE(bad);
    auto decoded = decodeBase64(bad);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "not valid base64");
  }
}

// setenv changes the whole process environment, and the test unsets the variable at the end so
// later tests see no override. An empty value falls back to the default just like an unset one.
TEST(TrustDirTest, EnvironmentOrDefault) {
  ::setenv("TESSAL_TRUST_DIR", "/tmp/some-trust", 1);
  EXPECT_EQ(trustDir(), "/tmp/some-trust");
  ::setenv("TESSAL_TRUST_DIR", "", 1);
  EXPECT_EQ(trustDir(), "/etc/tessal/trust.d");
  ::unsetenv("TESSAL_TRUST_DIR");
  EXPECT_EQ(trustDir(), "/etc/tessal/trust.d");
}

}  // namespace
}  // namespace tessal::manifest
