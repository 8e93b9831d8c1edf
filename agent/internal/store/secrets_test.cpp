/*
 * Tests the store's secret methods on a store opened with instances i1 and i2, and
 * GenerateSecretValue on its own. They check that stored values are sealed and do not contain the
 * plain text. They also cover replacement keeping the creation time, lookups that miss, plain
 * legacy values, tampered values and the exact error messages.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "agent/internal/store/secret_value.h"
#include "agent/internal/store/store_test_fixture.h"

namespace tessal::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SecretsTest : public OpenedStoreTest {
 protected:
  SecretsTest() : OpenedStoreTest({"i1", "i2"}) {}
};

TEST_F(SecretsTest, InstanceSecretLifecycle) {
  auto first = store->EnsureInstanceSecret("i1");
  ASSERT_TRUE(first) << first.error().message();
  // 32 random bytes as lowercase hex make 64 characters.
  EXPECT_TRUE(RE2::FullMatch(*first, "[0-9a-f]{64}")) << *first;
  EXPECT_EQ(store->EnsureInstanceSecret("i1").value(), *first);
  EXPECT_EQ(store->LookupInstanceBySecret(*first).value(), "i1");
  const auto createdAt = rows("SELECT created_at FROM instance_secrets");

  // The clock moves so that a changed created_at would show up after the replace.
  clock.advance(std::chrono::hours(1));
  auto second = store->CreateInstanceSecret("i1");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(store->LookupInstanceBySecret(*second).value(), "i1");
  // The replaced secret no longer matches any row.
  EXPECT_TRUE(is(store->LookupInstanceBySecret(*first).error(), ErrNotFound));
  EXPECT_EQ(rows("SELECT created_at FROM instance_secrets"), createdAt);

  auto stored = rows("SELECT secret FROM instance_secrets").at(0);
  EXPECT_THAT(stored, StartsWith("tessal-sealed:v1:"));
  EXPECT_THAT(stored, Not(HasSubstr(*second)));
}

TEST_F(SecretsTest, LookupMisses) {
  auto secret = store->EnsureInstanceSecret("i1").value();
  ASSERT_TRUE(store->EnsureInstanceSecret("i2"));
  // Probes: empty, one character short, one long, and all zeros at the right length, so both the
  // length check and the full compare must miss.
  for (const std::string& probe : {std::string(), secret.substr(1), secret + "0", std::string(64, '0')}) {
    SCOPED_TRACE(probe);
    auto got = store->LookupInstanceBySecret(probe);
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), ErrNotFound));
  }
}

TEST_F(SecretsTest, LegacyPlainSecretStillAuthenticatesAndTamperedOneFails) {
  // An unmarked value inserted straight into the table: instance id, secret and created_at.
  exec("INSERT INTO instance_secrets VALUES ('i2', 'legacy-plain-secret', 1)");
  EXPECT_EQ(store->LookupInstanceBySecret("legacy-plain-secret").value(), "i2");
  EXPECT_EQ(store->EnsureInstanceSecret("i2").value(), "legacy-plain-secret");

  ASSERT_TRUE(store->EnsureInstanceSecret("i1"));
  // Overwriting the last four base64 characters leaves a value that no longer opens.
  exec("UPDATE instance_secrets SET secret = substr(secret, 1, length(secret) - 4) || 'AAA=' "
       "WHERE instance_id = 'i1'");
  // Looking up i2's plain secret still fails, because the scan must open i1's altered row too.
  auto got = store->LookupInstanceBySecret("legacy-plain-secret");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("open sealed value"));
  auto ensured = store->EnsureInstanceSecret("i1");
  ASSERT_FALSE(ensured);
  EXPECT_THAT(ensured.error().message(), StartsWith("lookup secret: open sealed value"));
}

TEST_F(SecretsTest, InstanceSecretErrors) {
  EXPECT_EQ(store->CreateInstanceSecret("").error().message(), "instance id is required");
  EXPECT_EQ(store->EnsureInstanceSecret("").error().message(), "instance id is required");
  // No instance row named ghost exists, so the insert breaks the foreign key.
  auto st = store->EnsureInstanceSecret("ghost");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "store secret: FOREIGN KEY constraint failed");
}

TEST_F(SecretsTest, TemplateSecretIsGeneratedOnceAndSealed) {
  // An empty charset means alphanumeric.
  auto value = store->EnsureTemplateSecret("i1", "db_password", "", 24);
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_TRUE(RE2::FullMatch(*value, "[A-Za-z0-9]{24}")) << *value;
  // The second call asks for another charset and length but gets the stored value back.
  EXPECT_EQ(store->EnsureTemplateSecret("i1", "db_password", "hex", 64).value(), *value);
  // The row reads as an empty charset followed by 24.
  EXPECT_THAT(rows("SELECT charset, length FROM template_secrets"), ElementsAre("|24"));
  auto stored = rows("SELECT secret_val FROM template_secrets").at(0);
  EXPECT_THAT(stored, StartsWith("tessal-sealed:v1:"));
  EXPECT_THAT(stored, Not(HasSubstr(*value)));

  // Template secrets are not tied to an instance row.
  EXPECT_TRUE(store->EnsureTemplateSecret("not-an-instance", "k", "hex", 8));
  ASSERT_TRUE(store->DropTemplateSecrets("i1"));
  EXPECT_THAT(rows("SELECT instance_id FROM template_secrets"), ElementsAre("not-an-instance"));
  // After the drop, a new call generates a fresh value.
  EXPECT_NE(store->EnsureTemplateSecret("i1", "db_password", "", 24).value(), *value);
}

TEST_F(SecretsTest, TemplateSecretErrors) {
  EXPECT_EQ(store->EnsureTemplateSecret("", "k", "", 16).error().message(), "instance id and key are required");
  EXPECT_EQ(store->EnsureTemplateSecret("i1", "", "", 16).error().message(), "instance id and key are required");
  EXPECT_EQ(store->EnsureTemplateSecret("i1", "k", "", 7).error().message(), "length must be 8..256, got 7");
  // Dropping the table makes both statements fail to prepare, and their errors carry each method's
  // prefix.
  exec("DROP TABLE template_secrets");
  EXPECT_THAT(store->EnsureTemplateSecret("i1", "k", "", 16).error().message(),
              StartsWith("lookup template secret: no such table"));
  EXPECT_THAT(store->DropTemplateSecrets("i1").error().message(), StartsWith("drop template secrets: no such table"));
}

TEST(GenerateSecretValueTest, Charsets) {
  struct Row {
    const char* name;
    std::string charset;
    int length;
    std::string pattern;  // empty for error rows
    std::string error;
  };
  // Error rows leave the pattern empty and give the expected message.
  std::vector<Row> table = {
      {"default is alphanumeric", "", 8, "[A-Za-z0-9]{8}"},
      {"alphanumeric", "alphanumeric", 256, "[A-Za-z0-9]{256}"},
      {"symbols", "alphanumeric_symbols", 200, R"([A-Za-z0-9!@#$%^&*\-_=+]{200})"},
      {"hex odd length", "hex", 9, "[0-9a-f]{9}"},
      {"base64 cut", "base64", 10, "[A-Za-z0-9+/]{10}"},
      {"base64 bytes padded", "base64_bytes", 10, "[A-Za-z0-9+/]{14}=="},
      {"too short", "hex", 7, "", "length must be 8..256, got 7"},
      {"too long", "", 257, "", "length must be 8..256, got 257"},
      {"charset in capitals", "HEX", 16, "", "unknown charset \"HEX\""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto got = GenerateSecretValue(row.charset, row.length);
    if (row.pattern.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(RE2::FullMatch(*got, row.pattern)) << *got;
  }
  // The symbol alphabet is actually used, not just allowed.
  std::string many;
  // Twenty draws of 256 give 5120 characters in which to look for a symbol.
  for (int i = 0; i < 20; ++i) many += GenerateSecretValue("alphanumeric_symbols", 256).value();
  EXPECT_TRUE(RE2::PartialMatch(many, R"([!@#$%^&*\-_=+])"));
  // Two draws of 32 alphanumeric characters must differ.
  EXPECT_NE(GenerateSecretValue("", 32).value(), GenerateSecretValue("", 32).value());
}

}  // namespace
}  // namespace tessal::store::testing
