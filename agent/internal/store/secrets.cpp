// Instance secrets (bearer tokens of templates) and generated template
// secrets. Both are sealed at rest; the context binds each to its row.
#include "agent/internal/store/store.h"

#include <sodium.h>

#include "agent/internal/store/sealed_columns.h"
#include "agent/internal/store/secret_value.h"
#include "agent/internal/store/sqlite.h"

namespace tessal::store {

namespace {

// Equal lengths are compared over their whole length without stopping early.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Different lengths return at once; only equal-length inputs get the full compare.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are ORed together, so the loop runs to the end whatever it finds.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// An empty id is rejected before taking the lock.
Result<std::string> Store::CreateInstanceSecret(const std::string& instanceID) {
  if (instanceID.empty()) return fail("instance id is required");
  std::lock_guard lock(mu_);
  return createInstanceSecretLocked(instanceID);
}

// Callers hold mu_, which lets EnsureInstanceSecret create under the same lock as its lookup.
Result<std::string> Store::createInstanceSecretLocked(const std::string& instanceID) {
  // 32 random bytes give 64 lowercase hex characters; the extra byte below is the NUL that
  // sodium_bin2hex writes.
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string secret(sizeof bytes * 2 + 1, '\0');
  sodium_bin2hex(secret.data(), secret.size(), bytes, sizeof bytes);
  secret.resize(sizeof bytes * 2);
  // The raw bytes are wiped; only the hex text lives on.
  sodium_memzero(bytes, sizeof bytes);

  // On replace the row keeps its creation time.
  auto stmt = prepare(
      "INSERT INTO instance_secrets (instance_id, secret, created_at) VALUES (?, ?, ?) "
      "ON CONFLICT(instance_id) DO UPDATE SET secret = excluded.secret");
  if (!stmt) return fail(wrap("store secret", stmt.error()));
  // The context names the instance, so a sealed secret copied into another instance's row fails to
  // open.
  stmt->bind(1, instanceID)
      .bind(2, sealer_->seal(secret, sealContext(kInstanceSecretColumn, instanceID)))
      .bind(3, nowUnix());
  // An id with no instance row fails here with SQLite's foreign-key message.
  if (auto st = stmt->run(); !st) return fail(wrap("store secret", st.error()));
  // The caller gets the plain secret; only the sealed form is stored.
  return secret;
}

Result<std::string> Store::EnsureInstanceSecret(const std::string& instanceID) {
  if (instanceID.empty()) return fail("instance id is required");
  std::lock_guard lock(mu_);
  auto stmt = prepare("SELECT secret FROM instance_secrets WHERE instance_id = ?");
  if (!stmt) return fail(wrap("lookup secret", stmt.error()));
  stmt->bind(1, instanceID);
  auto row = stmt->step();
  if (!row) return fail(wrap("lookup secret", row.error()));
  // No row yet: one is created while the lock is still held, so no other call can create one in
  // between.
  if (!*row) return createInstanceSecretLocked(instanceID);
  auto secret = sealer_->open(stmt->columnText(0), sealContext(kInstanceSecretColumn, instanceID));
  if (!secret) return fail(wrap("lookup secret", secret.error()));
  return secret;
}

// An empty secret is never stored as a match, so it returns not-found without a scan.
Result<std::string> Store::LookupInstanceBySecret(const std::string& secret) {
  if (secret.empty()) return fail(ErrNotFound);
  std::lock_guard lock(mu_);
  // Every row is read because each seal uses a fresh nonce, so SQL cannot compare sealed values by
  // equality.
  auto stmt = prepare("SELECT instance_id, secret FROM instance_secrets");
  if (!stmt) return fail(stmt.error());
  std::string match;
  bool found = false;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::string id = stmt->columnText(0);
    auto stored = sealer_->open(stmt->columnText(1), sealContext(kInstanceSecretColumn, id));
    // Any row that fails to open aborts the whole lookup, even when the wanted secret lives in
    // another row.
    if (!stored) return fail(wrap("read secret of instance " + id, stored.error()));
    // Every row is compared, also after a match; the last match wins.
    if (constantTimeEqual(*stored, secret)) {
      match = std::move(id);
      found = true;
    }
    // Each opened secret is wiped before the next row is read.
    sodium_memzero(stored->data(), stored->size());
  }
  if (!found) return fail(ErrNotFound);
  return match;
}

Result<std::string> Store::EnsureTemplateSecret(const std::string& instanceID, const std::string& key,
                                                const std::string& charset, int length) {
  if (instanceID.empty() || key.empty()) return fail("instance id and key are required");
  std::lock_guard lock(mu_);
  const std::string context = templateSecretContext(instanceID, key);
  auto read = prepare("SELECT secret_val FROM template_secrets WHERE instance_id = ? AND secret_key = ?");
  if (!read) return fail(wrap("lookup template secret", read.error()));
  read->bind(1, instanceID).bind(2, key);
  auto row = read->step();
  if (!row) return fail(wrap("lookup template secret", row.error()));
  // A stored value is returned as is; the charset and length of this call are then ignored.
  if (*row) {
    auto value = sealer_->open(read->columnText(0), context);
    if (!value) return fail(wrap("lookup template secret", value.error()));
    return value;
  }

  // A bad charset or length comes back with the generator's own message.
  auto value = GenerateSecretValue(charset, length);
  if (!value) return value;
  auto insert = prepare(
      "INSERT INTO template_secrets (instance_id, secret_key, secret_val, charset, length, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  if (!insert) return fail(wrap("insert template secret", insert.error()));
  insert->bind(1, instanceID)
      .bind(2, key)
      .bind(3, sealer_->seal(*value, context))
      .bind(4, charset)
      .bind(5, int64_t{length})
      .bind(6, nowUnix());
  if (auto st = insert->run(); !st) return fail(wrap("insert template secret", st.error()));
  return value;
}

// Removes every secret of the instance; an instance with none also succeeds.
Status Store::DropTemplateSecrets(const std::string& instanceID) {
  std::lock_guard lock(mu_);
  auto stmt = prepare("DELETE FROM template_secrets WHERE instance_id = ?");
  if (!stmt) return fail(wrap("drop template secrets", stmt.error()));
  stmt->bind(1, instanceID);
  if (auto st = stmt->run(); !st) return fail(wrap("drop template secrets", st.error()));
  return {};
}

}  // namespace tessal::store
