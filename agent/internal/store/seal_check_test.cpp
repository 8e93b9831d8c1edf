/*
 * Tests how Store::Open treats the sealing key against an existing database. A new store gets a
 * key and a stored check value. A store whose key is missing or replaced is refused and left
 * unchanged, with no migration run. An older store gets a check value, or a new key, depending on
 * what it holds. Each test builds the database file through the StoreTest fixture (open, rows,
 * exec, credentials, clock), then reopens it with a chosen credential store.
 */
#include <gtest/gtest.h>

#include "agent/internal/store/store_test_fixture.h"

namespace tessal::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class SealCheckTest : public StoreTest {
 protected:
  // A store holding a value in each sealed column.
  void fillSealedStore() {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->UpsertInstance(instance("web")));
    ASSERT_TRUE(s->EnsureInstanceSecret("web"));
    ASSERT_TRUE(s->EnsureTemplateSecret("web", "db_password", "hex", 16));
    ASSERT_TRUE(s->SetMeta("device_jwt", "token-1"));
    // Closing before returning leaves the file to the next Store::Open the test makes.
    ASSERT_TRUE(s->Close());
  }
  // Every row of every table, to show a refused open wrote nothing.
  std::vector<std::string> everything() {
    std::vector<std::string> out;
    // Tables are walked in name order and every row of each is tagged with its table, so two
    // snapshots compare equal only when no table was added or dropped and no row changed.
    for (const auto& table : rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      for (auto& row : rows("SELECT * FROM " + table)) out.push_back(table + ": " + row);
    }
    return out;
  }
};

TEST_F(SealCheckTest, NewStoreCreatesTheKeyAndWritesItsCheckValue) {
  // With the key forgotten first, the open has to create one, which created() counts.
  credentials.forget();
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(credentials.created(), 1);
  EXPECT_THAT(rows("SELECT value FROM agent_meta WHERE key = 'sealing_key_check'"),
              ElementsAre(StartsWith("tessal-sealed:v1:")));
  // Kept so the reopen below can be shown to reuse the check value rather than write a new one.
  const auto check = rows("SELECT value FROM agent_meta WHERE key = 'sealing_key_check'");
  ASSERT_TRUE(s->Close());
  ASSERT_TRUE(open());
  EXPECT_EQ(rows("SELECT value FROM agent_meta WHERE key = 'sealing_key_check'"), check);
  EXPECT_EQ(credentials.created(), 1);
}

// Four cases cover a lost key and a replaced key, each with the check value present and with it
// deleted.
TEST_F(SealCheckTest, MissingOrReplacedKeyIsRefusedAndTheStoreLeftAsItWas) {
  struct Row {
    const char* name;
    bool fromBeforeCheckValues;  // the check value is deleted first
    bool keyLost;                // else replaced by another key
    const char* want;
  };
  // The {} in each want is filled with the database path at the check; the rows for older stores
  // match a shorter substring.
  const Row table[] = {
      {"lost key", false, true, "sealing key fake key is missing, but {} holds values sealed under it"},
      {"replaced key", false, false, "sealing key fake key does not open the values sealed in {}"},
      {"lost key, store from before check values", true, true, "is missing, but {} holds values sealed"},
      {"replaced key, store from before check values", true, false, "does not open the values sealed in {}"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    // The -wal and -shm companions go too, since connections run in WAL mode, so each case starts
    // from an empty database.
    std::filesystem::remove(dbPath());
    std::filesystem::remove(dbPath() + "-wal");
    std::filesystem::remove(dbPath() + "-shm");
    fillSealedStore();
    if (row.fromBeforeCheckValues) exec("DELETE FROM agent_meta WHERE key = 'sealing_key_check'");
    const auto before = everything();

    // A second credential store holding a different key; forget() makes it hold none.
    credstore::FakeCredentialStore other(0x17);
    if (row.keyLost) other.forget();
    auto s = Store::Open(dbPath(), other, clock);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr(fmt::format(fmt::runtime(row.want), dbPath())));
    // A refused open must not create a key in the credential store it was handed.
    EXPECT_EQ(other.created(), 0);
    EXPECT_EQ(everything(), before);

    // The right key still opens it and reads every value.
    auto back = open();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetInstance("web").value().ConfigJSON, R"({"image":"nginx"})");
    EXPECT_EQ(back->GetMeta("device_jwt").value(), "token-1");
    ASSERT_TRUE(back->Close());
  }
}

// A freshly opened store holds only its check value in a sealed column, yet losing the key is
// still refused, and hasKey() stays false because no replacement key is made.
TEST_F(SealCheckTest, LostKeyOfAStoreWithOnlyItsCheckValueIsStillRefused) {
  ASSERT_TRUE(open());
  credentials.forget();
  auto s = Store::Open(dbPath(), credentials, clock);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("is missing"));
  EXPECT_FALSE(credentials.hasKey());
}

TEST_F(SealCheckTest, StoreFromBeforeCheckValuesGetsOneWhenItsKeyReadsIt) {
  fillSealedStore();
  // Deleting the check value makes this look like a store from before check values; the open with
  // the right key must write a new one.
  exec("DELETE FROM agent_meta WHERE key = 'sealing_key_check'");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_THAT(rows("SELECT value FROM agent_meta WHERE key = 'sealing_key_check'"),
              ElementsAre(StartsWith("tessal-sealed:v1:")));
  EXPECT_EQ(s->GetMeta("device_jwt").value(), "token-1");
}

TEST_F(SealCheckTest, StoreWithOnlyPlainValuesGetsANewKey) {
  // Written before sealing existed: nothing needs a key to be read.
  fillSealedStore();
  // Emptying both secret tables and writing unmarked config and token leaves nothing sealed, so
  // the open with no key may create one, and the plain values read back through the pass-through
  // for unmarked text.
  exec("DELETE FROM agent_meta WHERE key = 'sealing_key_check'; DELETE FROM template_secrets; "
       "DELETE FROM instance_secrets; UPDATE instances SET config_json = '{\"image\":\"old\"}'; "
       "UPDATE agent_meta SET value = 'plain-token' WHERE key = 'device_jwt'");
  credentials.forget();
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(credentials.created(), 1);
  EXPECT_EQ(s->GetInstance("web").value().ConfigJSON, R"({"image":"old"})");
  EXPECT_EQ(s->GetMeta("device_jwt").value(), "plain-token");
}

TEST_F(SealCheckTest, RefusedOpenRunsNoMigration) {
  // A database built with only the first seven migrations, so a later open would have migrations
  // left to run.
  auto older = firstMigrations(7);
  {
    auto s = Store::Open(dbPath(), credentials, clock, older);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->UpsertInstance(instance("web")));
  }
  credentials.forget();
  auto s = Store::Open(dbPath(), credentials, clock);
  ASSERT_FALSE(s);
  // The migration count stays at 7 and signed_mutation_nonces stays absent, so the refused open
  // ran nothing.
  EXPECT_EQ(rows("SELECT count(*) FROM schema_migrations"), std::vector<std::string>{"7"});
  EXPECT_THAT(rows("SELECT name FROM sqlite_master WHERE name = 'signed_mutation_nonces'"), IsEmpty());
}

}  // namespace
}  // namespace tessal::store::testing
