/*
 * Exercises the migration runner through Store::Open, which runs the sealing key checks, file mode
 * narrowing and the migrations on one path. The StoreTest fixture supplies the temp dir, path,
 * credentials, clock and SQL helpers, and MigrateTest adds openWith and snapshot. Most upgrade
 * tests build a store with a folder of only the first n migrations, change its rows or tables by
 * hand, then reopen with the default folder and check what the remaining migrations did. The other
 * tests cover file ordering, full rollback on failure, refusal of foreign or corrupt files, file
 * modes, and the order of credential and path checks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "agent/internal/store/store_test_fixture.h"

namespace tessal::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MigrateTest : public StoreTest {
 protected:
  // Same path, credentials and clock as open(), but with any folder, so a test can stop a store
  // part way or hand it broken files.
  Result<std::unique_ptr<Store>> openWith(const MigrationFolder& folder) {
    return Store::Open(dbPath(), credentials, clock, folder);
  }
  // Everything a migration could change: schema and the rows it writes.
  std::vector<std::string> snapshot() {
    // Stored CREATE text is included, so any schema change shows; ordering by name keeps two
    // snapshots comparable.
    auto out = rows("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    for (auto& r : rows("SELECT name || '@' || applied_at FROM schema_migrations ORDER BY name")) out.push_back(r);
    for (auto& r : rows("SELECT key || '=' || value FROM agent_meta ORDER BY key")) out.push_back(r);
    return out;
  }
};

TEST_F(MigrateTest, NewFileGetsAllMigrationsVersionAndSettings) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_THAT(rows("SELECT name FROM schema_migrations ORDER BY name"),
              ElementsAre("0001_initial.sql", "0002_observed_state.sql", "0003_domains_v2.sql",
                          "0004_cert_issuer.sql", "0005_binding_local_port.sql", "0006_audit_index.sql",
                          "0007_template_secrets.sql", "0008_runtime_compose.sql",
                          "0009_signed_mutation_nonces.sql", "0010_domain_basic_auth.sql",
                          "0011_service_app_path.sql"));
  // GROUP BY folds equal times into one row, so a single row equal to the clock's now shows that
  // every migration of the run was recorded with the same time.
  EXPECT_THAT(rows("SELECT applied_at FROM schema_migrations GROUP BY applied_at"),
              ElementsAre(std::to_string(unixSeconds(clock.now()))));
  EXPECT_THAT(rows("SELECT value FROM agent_meta WHERE key = 'schema_version'"), ElementsAre("3"));
  EXPECT_THAT(rows("SELECT key, value FROM system_settings ORDER BY key"),
              ElementsAre("power_mode|false", "security_mode|v1"));
  // WAL mode is also why DatabaseFilesArePrivate finds a "-wal" file to check.
  EXPECT_THAT(rows("PRAGMA journal_mode"), ElementsAre("wal"));
  EXPECT_THAT(rows("SELECT sql FROM sqlite_master WHERE name = 'instances'").at(0),
              HasSubstr("CHECK(runtime IN ('container','system','compose'))"));
}

// On a store stopped after seven migrations, the instances CHECK refuses "compose"; after
// reopening with the default folder the same file accepts it, and a row written before the upgrade
// keeps its runtime.
TEST_F(MigrateTest, ComposeRuntimeInsertableOnNewAndOnPre0008Database) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    auto st = s->UpsertInstance(instance("new-file", "compose"));
    EXPECT_TRUE(st) << st.error().message();
  }
  // A second file, so the partly migrated store does not share the fixture's path.
  TempDir other;
  std::string path = (other.path() / "old.db").string();
  {
    auto before = firstMigrations(7);
    auto s = Store::Open(path, credentials, clock, before);
    ASSERT_TRUE(s) << s.error().message();
    auto refused = (*s)->UpsertInstance(instance("old", "compose"));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("CHECK constraint failed"));
    ASSERT_TRUE((*s)->UpsertInstance(instance("kept", "system")));
  }
  auto s = Store::Open(path, credentials, clock);
  ASSERT_TRUE(s) << s.error().message();
  auto st = (*s)->UpsertInstance(instance("upgraded", "compose"));
  EXPECT_TRUE(st) << st.error().message();
  auto kept = (*s)->GetInstance("kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Runtime, "system");
}

TEST_F(MigrateTest, ReopeningCurrentDatabaseChangesNothing) {
  ASSERT_TRUE(open());
  auto before = snapshot();
  // Moving the clock means any migration that ran or was recorded again would change applied_at
  // and break the equality below.
  clock.advance(std::chrono::hours(1));
  ASSERT_TRUE(open());
  EXPECT_EQ(snapshot(), before);
}

// The table is made by hand on a store at 0005, so later migrations meet an existing power_mode
// row; afterwards its value must still be true, and security_mode is added beside it.
TEST_F(MigrateTest, ExistingPowerModeSurvivesAuditIndexMigration) {
  {
    auto upTo5 = firstMigrations(5);
    ASSERT_TRUE(openWith(upTo5));
  }
  exec("CREATE TABLE system_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);"
       "INSERT INTO system_settings VALUES ('power_mode', 'true', 1);");
  ASSERT_TRUE(open());
  EXPECT_THAT(rows("SELECT key, value FROM system_settings ORDER BY key"),
              ElementsAre("power_mode|true", "security_mode|v1"));
}

// Rows are written in the 0002 schema, with a single legacy status column and bindings without
// port or mode; after the upgrade both statuses carry the old value and the binding gets 0, "root"
// and an empty prefix.
TEST_F(MigrateTest, DomainsV2CopiesLegacyStatus) {
  {
    auto upTo2 = firstMigrations(2);
    ASSERT_TRUE(openWith(upTo2));
  }
  exec("INSERT INTO domains (domain, status, created_at, updated_at) VALUES ('a.localhost', 'ready', 1, 1)");
  exec("INSERT INTO instances (id, template_id, runtime, version, desired_state, created_at, updated_at) "
       "VALUES ('i1', 't', 'container', '1', 'installed', 1, 1)");
  exec("INSERT INTO ingress_bindings (domain, instance_id, service_name) VALUES ('a.localhost', 'i1', 'web')");
  auto s = open();
  ASSERT_TRUE(s);
  auto domains = s->ListDomains();
  ASSERT_TRUE(domains);
  ASSERT_EQ(domains->size(), 1u);
  EXPECT_EQ(domains->at(0).DesiredStatus, "ready");
  EXPECT_EQ(domains->at(0).ObservedStatus, "ready");
  auto bindings = s->ListBindings();
  ASSERT_TRUE(bindings);
  EXPECT_EQ(*bindings, (std::vector<IngressBinding>{{"a.localhost", "i1", "web", 0, "root", ""}}));
}

// Names are sorted as bytes, so "B.sql" comes before "a.sql". The .txt and .sql.bak names lack the
// ".sql" ending, and "d.sql" is listed as a directory, so none of them run. The log table's rowid
// order records the order in which files were applied.
TEST_F(MigrateTest, RunnerTakesSqlFilesInByteOrderAndSkipsTheRest) {
  MemoryFolder folder;
  auto logs = [](const char* tag) {
    return fmt::format("CREATE TABLE IF NOT EXISTS log (tag TEXT); INSERT INTO log VALUES ('{}');", tag);
  };
  folder.add("b.sql", logs("b"));
  folder.add("a.sql", logs("a"));
  folder.add("B.sql", logs("B"));
  folder.add("notes.txt", "this is not SQL");
  folder.add("c.sql.bak", "this is not SQL either");
  folder.entries.push_back({"d.sql", true});
  ASSERT_TRUE(openWith(folder));
  EXPECT_THAT(rows("SELECT tag FROM log ORDER BY rowid"), ElementsAre("B", "a", "b"));
  EXPECT_THAT(rows("SELECT name FROM schema_migrations ORDER BY name"), ElementsAre("B.sql", "a.sql", "b.sql"));
}

// For each migration k, on a new file and on a store part of the way there:
// a failure after its statements ran rolls back the whole run, leaving the
// store as it was before it, and the next open finishes.
TEST_F(MigrateTest, FailureInAnyMigrationLeavesTheStoreAsItWasAndNextOpenFinishes) {
  auto all = realMigrations();
  // Schema and migration rows in one sorted list, so a rollback that left either behind shows.
  const std::string everything =
      "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
      "UNION ALL SELECT 'row ' || name FROM schema_migrations ORDER BY 1";
  for (size_t k = 0; k < all.size(); ++k) {
    // The set drops the duplicate when k / 2 is 0; for k = 5 the cases are a new file and a store
    // with two migrations applied.
    for (size_t before : std::set<size_t>{0, k / 2}) {
      SCOPED_TRACE(all[k].first + " after " + std::to_string(before) + " applied");
      // Each case starts without a database file.
      std::filesystem::remove_all(dir.path());
      std::filesystem::create_directories(dir.path());
      std::vector<std::string> want;
      if (before > 0) {
        auto upTo = firstMigrations(before);
        ASSERT_TRUE(openWith(upTo));
        want = rows(everything);
      }

      auto broken = firstMigrations(all.size());
      // The failing SELECT comes after the file's own statements, so they have already run when
      // the error rolls the whole transaction back.
      broken.files[all[k].first] += "\nSELECT * FROM no_such_table;";
      auto failed = openWith(broken);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().message(),
                fmt::format("apply migration {}: no such table: no_such_table", all[k].first));
      // On a new file the expected list is empty: not even schema_migrations may remain after the
      // failed run.
      EXPECT_EQ(before > 0 ? rows(everything) : rows("SELECT name FROM sqlite_master"), want);

      // The unbroken default folder then completes all eleven.
      auto healed = open();
      ASSERT_TRUE(healed);
      EXPECT_EQ(rows("SELECT count(*) FROM schema_migrations"), std::vector<std::string>{"11"});
    }
  }
}

TEST_F(MigrateTest, RunnerErrors) {
  struct Row {
    const char* name;
    std::function<void(MemoryFolder&)> setup;
    std::string want;
  };
  // The added "0000_" names sort before every real file, so each failure happens first in the run.
  std::vector<Row> table = {
      {"folder cannot be listed", [](MemoryFolder& f) { f.listFailure = "boom"; },
       "read migrations dir: boom"},
      {"listed file cannot be read", [](MemoryFolder& f) { f.entries.push_back({"0000_ghost.sql", false}); },
       "read migration 0000_ghost.sql: open migrations/0000_ghost.sql: file does not exist"},
      {"bad SQL", [](MemoryFolder& f) { f.add("0000_bad.sql", "CREATE TABEL x (y);"); },
       "apply migration 0000_bad.sql: near \"TABEL\": syntax error"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    TempDir fresh;
    MemoryFolder folder = firstMigrations(11);
    row.setup(folder);
    auto s = Store::Open((fresh.path() / "x.db").string(), credentials, clock, folder);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), row.want);
  }
}

// With tables but no schema_migrations, the runner refuses before BEGIN; the schema and the row
// must be unchanged.
TEST_F(MigrateTest, ForeignDatabaseIsRefusedAndLeftAlone) {
  exec("CREATE TABLE instances (name TEXT, size INTEGER); INSERT INTO instances VALUES ('theirs', 7);");
  auto before = rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  auto s = Store::Open(dbPath(), credentials, clock);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("no schema_migrations: not a store of this agent"));
  EXPECT_EQ(rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_THAT(rows("SELECT * FROM instances"), ElementsAre("theirs|7"));
}

TEST_F(MigrateTest, CorruptFileIsRefusedAndNotOverwritten) {
  // Filler bytes that do not form a SQLite file.
  std::string junk(8192, '\0');
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) % 251);
  { std::ofstream(dbPath(), std::ios::binary) << junk; }
  auto s = Store::Open(dbPath(), credentials, clock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), fmt::format("open sqlite {}: file is not a database", dbPath()));
  std::ifstream in(dbPath(), std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The bytes are identical afterwards, so the refused open wrote nothing.
  EXPECT_EQ(after, junk);
}

TEST_F(MigrateTest, DatabaseFilesArePrivate) {
  { std::ofstream(dbPath()) << ""; }
  ::chmod(dbPath().c_str(), 0644);  // as an earlier build may have left it
  auto s = open();
  ASSERT_TRUE(s);
  // A write, so that the "-wal" and "-shm" files exist to be checked.
  ASSERT_TRUE(s->UpsertDomain("a.localhost", ""));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat st{};
    ASSERT_EQ(::stat((dbPath() + suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  TempDir fresh;
  std::string path = (fresh.path() / "new.db").string();
  // A new file is created at 0600, and its "-wal" file takes that mode from it.
  auto s2 = Store::Open(path, credentials, clock);
  ASSERT_TRUE(s2);
  struct stat st{};
  ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MigrateTest, MissingSealingKeyFailsBeforeTouchingTheFile) {
  credentials.failWith("keychain locked");
  auto s = Store::Open(dbPath(), credentials, clock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "get sealing key: keychain locked");
  // The file was never created, so the key is fetched before anything touches the path.
  EXPECT_FALSE(std::filesystem::exists(dbPath()));
}

TEST_F(MigrateTest, MissingFolderGivesOpenError) {
  // The parent directory does not exist, so creating the file fails and the error carries the
  // create step's message.
  std::string path = (dir.path() / "absent" / "state.db").string();
  auto s = Store::Open(path, credentials, clock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            fmt::format("open sqlite {}: create {}: no such file or directory", path, path));
}

TEST_F(MigrateTest, ClosedStoreRefusesOperations) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Close());
  // A second Close also succeeds.
  ASSERT_TRUE(s->Close());
  auto got = s->GetInstance("x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "store is closed");
}

}  // namespace
}  // namespace tessal::store::testing
