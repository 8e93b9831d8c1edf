// The store's database against the real sqlite3 command-line tool: what the
// agent writes is a plain SQLite file another tool reads (except sealed
// values), and files the tool wrote open and upgrade.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "agent/internal/credstore/fake_credential_store.h"
#include "agent/internal/store/store.h"
#include "tests/support/program_runner.h"
#include "common/clock.h"

namespace tessal::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

using tessal::testsupport::readText;

// Fixture giving each test a fresh temporary folder holding the database path and a copy of the
// migration files, with stores opened on a fake credential store and a fake clock.
class StoreSqlite3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX inside this buffer and returns it, so each test works
    // in its own new folder.
    std::string templ = (fs::temp_directory_path() / "store-sqlite3-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    db = (dir / "state.db").string();
    // The migration files as the program carries them, written out for the tool.
    migrations = dir / "migrations";
    fs::create_directory(migrations);
    const auto& folder = embeddedMigrations();
    auto entries = folder.list();
    ASSERT_TRUE(entries);
    // Each file is written in binary mode so the tool's .read sees exactly the bytes the program
    // carries.
    for (const auto& entry : *entries) {
      std::ofstream(migrations / entry.name, std::ios::binary) << folder.read(entry.name).value();
    }
  }
  // Removing the whole folder also clears the -wal and any other side files the database left.
  void TearDown() override { fs::remove_all(dir); }

  // sqlite3 on the database; fails the test when the tool fails.
  std::string sql(const std::string& statement) {
    // The tool prints one row per line, so callers compare against newline-terminated text.
    auto r = sqlite3(statement);
    EXPECT_EQ(r.status, 0) << statement << "\n" << r.err;
    return r.out;
  }
  // Runs the tool in batch mode from the test folder and hands back status, stdout and stderr
  // without asserting, for statements that are meant to fail.
  tessal::testsupport::RunResult sqlite3(const std::string& statement) {
    return tessal::testsupport::runProgram({"sqlite3", "-batch", db, statement}, dir);
  }

  // Returns nullptr on failure after recording it, so callers still need ASSERT_TRUE before using
  // the store.
  std::unique_ptr<Store> open() {
    auto s = Store::Open(db, credentials, clock);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  fs::path dir;
  std::string db;
  fs::path migrations;
  FakeClock clock;
  credstore::FakeCredentialStore credentials;
};

TEST_F(StoreSqlite3Test, DatabaseMadeByOpenReadsWithTheTool) {
  {
    // The braces end the store's lifetime before the tool opens the file.
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->UpsertInstance({"app", "tmpl", "compose", "1", "installed", "{}"}));
  }
  // Tables come back sorted by name; sqlite_sequence exists because SQLite creates it for tables
  // declared AUTOINCREMENT.
  EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "agent_meta\naudit_log_index\ndomains\nexclusivity_locks\ningress_bindings\ninstance_secrets\n"
            "instance_services\ninstances\nschema_migrations\nsigned_mutation_nonces\nsqlite_sequence\n"
            "system_settings\ntemplate_secrets\n");
  EXPECT_THAT(sql(".schema ingress_bindings"), HasSubstr("local_port INTEGER NOT NULL DEFAULT 0"));
  EXPECT_THAT(sql(".schema domains"), HasSubstr("basic_auth_hash TEXT NOT NULL DEFAULT ''"));
  EXPECT_THAT(sql(".schema instances"), HasSubstr("CHECK(runtime IN ('container','system','compose'))"));
  // Eleven rows, one per migration file, as the upgrade test also asserts.
  EXPECT_EQ(sql("SELECT count(*) FROM schema_migrations"), "11\n");
  EXPECT_EQ(sql("SELECT runtime FROM instances"), "compose\n");
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
  // WAL mode is recorded in the file itself, so the separate tool reports it too.
  EXPECT_EQ(sql("PRAGMA journal_mode"), "wal\n");
  // 'vm' is outside the CHECK list asserted above, so the tool must refuse the row on its own.
  auto vm = sqlite3(
      "INSERT INTO instances (id, template_id, runtime, desired_state, created_at, updated_at) "
      "VALUES ('vm1', 't', 'vm', 'installed', 1, 1)");
  EXPECT_NE(vm.status, 0);
  EXPECT_THAT(vm.err, HasSubstr("CHECK constraint failed"));
}

// Builds an older database by hand: only the first seven migrations are applied and recorded, then
// the store must bring it up to date without losing rows.
TEST_F(StoreSqlite3Test, DatabaseBuiltByTheToolBeforeComposeUpgradesAndKeepsRows) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(migrations)) files.push_back(e.path().filename().string());
  // directory_iterator gives no set order, so the names are sorted to fix the order the files are
  // replayed in.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 11u);
  sql("CREATE TABLE schema_migrations (name TEXT PRIMARY KEY, applied_at INTEGER NOT NULL)");
  for (size_t i = 0; i < 7; ++i) {
    sql(".read " + (migrations / files[i]).string());
    sql(fmt::format("INSERT INTO schema_migrations VALUES ('{}', 1700000000)", files[i]));
  }
  // At this point the CHECK still rejects 'compose', which proves the hand-built schema predates
  // it.
  auto refused =
      sqlite3("INSERT INTO instances VALUES ('c', 't', 'compose', '1', 'installed', NULL, 1, 1, NULL, NULL, NULL)");
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("CHECK constraint failed"));
  // One row in each table the later migrations have to carry over, sent as a single
  // multi-statement argument.
  sql("INSERT INTO instances VALUES ('web', 'nginx', 'container', '1.25', 'installed', '{\"image\":\"nginx\"}', "
      "100, 200, 'installed', 150, '');"
      "INSERT INTO instance_services VALUES ('web', 'http', 'host_port', '127.0.0.1:8080');"
      "INSERT INTO domains (domain, status, created_at, updated_at, desired_status, observed_status) "
      "VALUES ('web.localhost', 'ready', 1, 1, 'ready', 'ready');"
      "INSERT INTO ingress_bindings VALUES ('web.localhost', 'web', 'http', 0, 'path', '/app');"
      "INSERT INTO exclusivity_locks VALUES ('port-80', 'web', 5);"
      "INSERT INTO instance_secrets VALUES ('web', 'legacy-secret-0123', 5);"
      "INSERT INTO template_secrets VALUES ('web', 'db', 'legacy-db-pass', 'hex', 14, 5);"
      "UPDATE system_settings SET value = 'true' WHERE key = 'power_mode';");

  // Opening applies the remaining migrations, raising the recorded count from seven to eleven.
  auto s = open();
  ASSERT_TRUE(s);
  auto web = s->GetInstance("web");
  ASSERT_TRUE(web) << web.error().message();
  EXPECT_EQ(web->ConfigJSON, "{\"image\":\"nginx\"}");
  EXPECT_EQ(web->ObservedState, "installed");
  EXPECT_EQ(unixSeconds(web->CreatedAt), 100);
  EXPECT_EQ(s->ListBindings().value(), (std::vector<IngressBinding>{{"web.localhost", "web", "http", 0, "path", "/app"}}));
  EXPECT_EQ(s->ListInstanceServices().value().at(0).AppPath, "");
  EXPECT_EQ(s->GetLockHolder("port-80").value(), "web");
  EXPECT_EQ(s->LookupInstanceBySecret("legacy-secret-0123").value(), "web");
  // The stored value comes back instead of a newly made one, so an existing secret is reused
  // as-is.
  EXPECT_EQ(s->EnsureTemplateSecret("web", "db", "", 8).value(), "legacy-db-pass");
  EXPECT_EQ(s->AllSystemSettings().value().at("power_mode"), "true");
  EXPECT_EQ(s->GetMeta("schema_version").value(), "3");
  // The upgraded schema now accepts the runtime the old one refused.
  auto st = s->UpsertInstance({"stack", "tmpl", "compose", "1", "installed", "{}"});
  EXPECT_TRUE(st) << st.error().message();
  // Closed and checked so the tool reads the finished file.
  ASSERT_TRUE(s->Close());

  EXPECT_EQ(sql("SELECT count(*) FROM schema_migrations"), "11\n");
  // foreign_key_check prints nothing when no row breaks a foreign key.
  EXPECT_EQ(sql("PRAGMA foreign_key_check"), "");
  EXPECT_THAT(sql(".schema instances"), HasSubstr("'compose'"));
}

TEST_F(StoreSqlite3Test, SealedValuesAreNotReadableWithTheTool) {
  // A distinctive string, so a substring search cannot match by chance.
  const std::string marker = "PLAINTEXT-MARKER-7f3a";
  std::string secret;
  {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->UpsertInstance({"app", "tmpl", "container", "1", "installed",
                                   fmt::format("{{\"env\":{{\"API_KEY\":\"{}\"}}}}", marker)}));
    secret = s->EnsureInstanceSecret("app").value();
    ASSERT_TRUE(s->SetMeta("device_jwt", marker + ".jwt"));
  }
  // The three values the store keeps sealed: instance config, instance secret and the device_jwt
  // meta row.
  for (const char* query : {"SELECT config_json FROM instances", "SELECT secret FROM instance_secrets",
                            "SELECT value FROM agent_meta WHERE key = 'device_jwt'"}) {
    SCOPED_TRACE(query);
    std::string value = sql(query);
    EXPECT_THAT(value, ::testing::StartsWith("tessal-sealed:v1:"));
    EXPECT_THAT(value, Not(HasSubstr(marker)));
    EXPECT_THAT(value, Not(HasSubstr(secret)));
  }
  // Raw bytes of the main file and of the WAL, so plaintext cannot hide in pages not yet copied
  // back into the database.
  for (const char* suffix : {"", "-wal"}) {
    std::string raw = readText(db + suffix);
    EXPECT_THAT(raw, Not(HasSubstr(marker))) << suffix;
    EXPECT_THAT(raw, Not(HasSubstr(secret))) << suffix;
  }
}

TEST_F(StoreSqlite3Test, CorruptFileIsRefusedAndKept) {
  // 16384 random bytes, so the file cannot start with a valid SQLite header.
  std::string junk(16384, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(junk.data(), static_cast<std::streamsize>(junk.size()));
  std::ofstream(db, std::ios::binary) << junk;
  auto s = Store::Open(db, credentials, clock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), fmt::format("open sqlite {}: file is not a database", db));
  // The junk is left untouched, byte for byte.
  EXPECT_EQ(readText(db), junk);
}

TEST_F(StoreSqlite3Test, ForeignDatabaseIsRefusedAndKept) {
  // A valid SQLite file whose instances table has a different shape; comparing .dump before and
  // after proves Open changed nothing.
  sql("CREATE TABLE instances (name TEXT PRIMARY KEY, cpu REAL); INSERT INTO instances VALUES ('theirs', 0.5);");
  const std::string before = sql(".dump");
  auto s = Store::Open(db, credentials, clock);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("not a store of this agent"));
  EXPECT_EQ(sql(".dump"), before);
}

TEST_F(StoreSqlite3Test, UnwritableFolderGivesClearError) {
  const fs::path locked = dir / "locked";
  fs::create_directory(locked);
  ::chmod(locked.c_str(), 0555);
  const std::string path = (locked / "state.db").string();
  // The path appears twice: once for the open and once for the failed create.
  const std::string want = fmt::format("open sqlite {}: create {}: permission denied", path, path);
  if (::geteuid() != 0) {
    auto s = Store::Open(path, credentials, clock);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), want);
    return;
  }
  // Root writes anywhere: try as an unprivileged user in a child.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The group is dropped before the user, because after setuid the process may no longer change
    // its group; exit code 2 makes the parent's status check fail.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    credstore::FakeCredentialStore creds;
    FakeClock childClock;
    auto s = Store::Open(path, creds, childClock);
    // "opened" is sent on success so the comparison with the expected message fails.
    std::string message = s ? "opened" : s.error().message();
    (void)::write(fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string message;
  char buf[512];
  // Reads until end of file or error, gathering however many chunks the child wrote.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(message, want);
  // A refused create must leave no file behind.
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tessal::store
