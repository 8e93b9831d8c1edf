#include "agent/internal/store/store.h"

#include <fmt/format.h>
#include <sodium.h>

#include <optional>

#include "agent/internal/store/migrate.h"
#include "agent/internal/store/private_file.h"
#include "agent/internal/store/seal_check.h"
#include "agent/internal/store/sealer.h"
#include "agent/internal/store/sqlite.h"

namespace tessal::store {

namespace {

Result<std::unique_ptr<sqlite::Connection>> openConnection(const std::string& path) {
  if (auto st = preparePrivateFiles(path); !st) return fail(st.error());
  return sqlite::Connection::open(path);
}

Status ping(sqlite::Connection& db) {
  auto stmt = db.prepare("SELECT 1");
  if (!stmt) return fail(stmt.error());
  return stmt->run();
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, credstore::CredentialStore& credentials,
                                           Clock& clock) {
  return Open(path, credentials, clock, embeddedMigrations());
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, credstore::CredentialStore& credentials,
                                           Clock& clock, const MigrationFolder& migrations) {
  // A credential store that cannot answer fails the open before the
  // database is touched.
  auto key = credentials.getSealingKey();
  if (!key) return fail(wrap("get sealing key", key.error()));
  struct Wipe {
    std::optional<credstore::SealingKey>& key;
    ~Wipe() {
      if (key) sodium_memzero(key->data(), key->size());
    }
  } wipe{*key};

  auto db = openConnection(path);
  if (!db) return fail(wrap(fmt::format("open sqlite {}", path), db.error()));
  auto refuse = [&](Error err) {
    (void)(*db)->close();
    return fail(std::move(err));
  };
  if (auto st = ping(**db); !st) return refuse(wrap("ping sqlite", st.error()));

  // The key must be the one the store's values were sealed under; a new key
  // is made only for a store that holds nothing sealed yet.
  auto sealed = readSealedContents(**db);
  if (!sealed) return refuse(sealed.error());
  if (!*key) {
    if (!sealed->empty()) {
      return refuse(Error(fmt::format(
          "sealing key {} is missing, but {} holds values sealed under it (put the key file back, or move the "
          "store aside to start afresh)",
          credentials.location(), path)));
    }
    auto created = credentials.createSealingKey();
    if (!created) return refuse(wrap("create sealing key", created.error()));
    *key = *created;
    sodium_memzero(created->data(), created->size());
  }
  auto sealer = std::make_unique<Sealer>(**key);
  if (!opensSealedContents(*sealer, *sealed)) {
    return refuse(Error(fmt::format("sealing key {} does not open the values sealed in {} (was the key replaced?)",
                                    credentials.location(), path)));
  }

  if (auto st = migrate(**db, migrations, clock); !st) return refuse(st.error());
  if (!sealed->check) {
    if (auto st = writeSealCheck(**db, *sealer); !st) return refuse(st.error());
  }
  // A fresh connection parses the schema as the migrations left it (one of
  // them edits a stored table definition in place). It is opened before the
  // first one closes: closing the last connection would checkpoint the log
  // into the database (two more syncs) only for the next one to start anew.
  auto reopened = openConnection(path);
  (void)(*db)->close();
  if (!reopened) return fail(wrap(fmt::format("reopen sqlite {}", path), reopened.error()));
  if (auto st = ping(**reopened); !st) {
    (void)(*reopened)->close();
    return fail(wrap("ping sqlite after reopen", st.error()));
  }
  return std::unique_ptr<Store>(new Store(std::move(*reopened), std::move(sealer), clock));
}

Store::Store(std::unique_ptr<sqlite::Connection> db, std::unique_ptr<Sealer> sealer, Clock& clock)
    : db_(std::move(db)), sealer_(std::move(sealer)), clock_(clock) {}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return {};
  renderings_ = {};
  auto st = db_->close();
  db_.reset();
  return st;
}

Result<sqlite::Statement> Store::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail("store is closed");
  return db_->prepare(sql);
}

int64_t Store::nowUnix() const { return unixSeconds(clock_.now()); }

}  // namespace tessal::store
