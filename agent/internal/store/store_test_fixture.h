/*
 * TempDir gives each test its own empty folder and removes it recursively afterwards, StoreTest
 * opens the store as state.db inside that folder with the fake clock and credential store, and
 * raw() opens a separate connection on the same file so exec() and rows() can plant or inspect
 * data behind the store's back. MemoryFolder and firstMigrations feed Store::Open a partial or
 * broken set of migration files. OpenedStoreTest opens the store in SetUp and inserts its
 * instances before each test body runs.
 */
#pragma once
// Shared by the store's tests: a temporary folder, a fake clock, a fake
// credential store, and raw SQL access to inspect what the store wrote.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/credstore/fake_credential_store.h"
#include "agent/internal/store/sqlite.h"
#include "agent/internal/store/store.h"
#include "common/clock.h"

#include <fmt/format.h>
#include <algorithm>

namespace tessal::store::testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "store-test-XXXXXX").string();
    // mkdtemp creates the folder and writes the six replaced characters back into templ's own
    // buffer, which is why a writable data() pointer is passed rather than a copy.
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A folder of migration files held in memory.
class MemoryFolder final : public MigrationFolder {
 public:
  std::vector<FolderEntry> entries;
  std::map<std::string, std::string> files;
  // When set, list() fails with this message, so a test can see how migration handles a folder
  // that cannot be listed.
  std::optional<std::string> listFailure;

  void add(const std::string& name, std::string text) {
    entries.push_back({name, false});
    files[name] = std::move(text);
  }
  Result<std::vector<FolderEntry>> list() const override {
    if (listFailure) return fail(*listFailure);
    return entries;
  }
  Result<std::string> read(std::string_view name) const override {
    auto it = files.find(std::string(name));
    // A name that was never added reads as a file that does not exist.
    if (it == files.end()) return fail(fmt::format("open migrations/{}: file does not exist", name));
    return it->second;
  }
};

// The program's migration files, in order.
inline std::vector<std::pair<std::string, std::string>> realMigrations() {
  const auto& folder = embeddedMigrations();
  auto entries = folder.list();
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : *entries) out.emplace_back(e.name, *folder.read(e.name));
  // Sorting the pairs orders them by file name, so the result does not depend on the order the
  // embedded folder lists them in.
  std::sort(out.begin(), out.end());
  return out;
}

// The first n real migration files.
inline MemoryFolder firstMigrations(size_t n) {
  MemoryFolder folder;
  auto all = realMigrations();
  // Asking for more files than exist yields them all; with five real files, firstMigrations(2)
  // holds the first two by name.
  for (size_t i = 0; i < n && i < all.size(); ++i) folder.add(all[i].first, all[i].second);
  return folder;
}

// Rows of a query as texts joined by "|", one string per row.
inline std::vector<std::string> query(sqlite::Connection& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message());
  std::vector<std::string> rows;
  if (!stmt) return rows;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message());
    // step() yields false once the rows run out; an error also ends the loop, after the EXPECT
    // above has recorded it.
    if (!row || !*row) break;
    std::string line;
    for (int c = 0; c < stmt->columnCount(); ++c) {
      if (c > 0) line += '|';
      line += stmt->columnText(c);
    }
    rows.push_back(line);
  }
  return rows;
}

class StoreTest : public ::testing::Test {
 protected:
  std::string dbPath() const { return (dir.path() / "state.db").string(); }

  // On failure this records a non-fatal failure and returns null, so callers must still ASSERT on
  // the result before using it.
  std::unique_ptr<Store> open() {
    auto s = Store::Open(dbPath(), credentials, clock);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  // A second connection to the same file, for inspection.
  std::unique_ptr<sqlite::Connection> raw() {
    auto c = sqlite::Connection::open(dbPath());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

  void exec(const std::string& sql) {
    auto c = raw();
    // An ASSERT here returns only from exec(), not from the calling test, which keeps running.
    ASSERT_TRUE(c);
    auto st = c->exec(sql);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  std::vector<std::string> rows(const std::string& sql) {
    auto c = raw();
    if (!c) return {};
    return query(*c, sql);
  }

  Instance instance(const std::string& id, std::string runtime = "container") {
    Instance i;
    i.ID = id;
    i.TemplateID = "tmpl-" + id;
    i.Runtime = std::move(runtime);
    i.Version = "1.0";
    i.DesiredState = "installed";
    i.ConfigJSON = R"({"image":"nginx"})";
    return i;
  }

  TempDir dir;
  FakeClock clock;
  credstore::FakeCredentialStore credentials;
};

// A store opened for each test, with the named instances in it.
class OpenedStoreTest : public StoreTest {
 protected:
  // Derived fixtures pass their instance ids here from their own default constructors, since each
  // test constructs its fixture with no arguments.
  explicit OpenedStoreTest(std::vector<std::string> instanceIDs = {}) : instanceIDs_(std::move(instanceIDs)) {}
  void SetUp() override {
    store = open();
    // A failed open ends SetUp here, before any instance is inserted.
    ASSERT_TRUE(store);
    for (const auto& id : instanceIDs_) ASSERT_TRUE(store->UpsertInstance(instance(id)));
  }
  // Members of the derived class are destroyed before the base's dir, so the store is closed
  // before its folder is removed.
  std::unique_ptr<Store> store;

 private:
  std::vector<std::string> instanceIDs_;
};

}  // namespace tessal::store::testing
