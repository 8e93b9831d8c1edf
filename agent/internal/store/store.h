#pragma once
// Store: the agent's SQLite database, the one holder of its persistent state.
//
// One connection serves every operation; each operation holds the store's
// mutex for its statement(s), so callers from any thread wait their turn.
// The busy time-out (5000 ms) bounds waits on other processes.
//
// Secret values (instance and template secrets, the device token and device
// key in agent_meta, each instance's config_json) are sealed at rest under a
// key from the credential store; every operation takes and returns them plain.
// Values written before sealing existed still read; every write seals.
//
// Times: see records.h (whole Unix seconds). "now" comes from the injected
// Clock. The Store must not be used after Close.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/internal/credstore/credential_store.h"
#include "agent/internal/store/errors.h"
#include "agent/internal/store/migration_folder.h"
#include "agent/internal/store/records.h"
#include "common/clock.h"
#include "common/error.h"

namespace tessal::store {

namespace sqlite {
class Connection;
class Statement;
}
class Sealer;
struct AuditRow;

class Store {
 public:
  // Opens (creating the file 0600 when missing), migrates and reopens the
  // database at path. The sealing key is fetched first: when the credential
  // store cannot answer, Open fails and touches no file. Before migrating,
  // the key is checked against the store: a missing key, or one that does
  // not open the store's check value (or, in a store from before check
  // values, its sealed values), fails the open with a message naming the
  // key's location and leaves the store as it was. A key is created only
  // for a store that holds nothing sealed; a store without a check value
  // gets one.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                           credstore::CredentialStore& credentials,
                                                           Clock& clock);
  // Same, with another folder of migration files (tests).
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                           credstore::CredentialStore& credentials,
                                                           Clock& clock,
                                                           const MigrationFolder& migrations);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; returns the engine's error, if any. Idempotent.
  [[nodiscard]] Status Close();

  // ---- Instances ----------------------------------------------------------
  [[nodiscard]] Status UpsertInstance(const Instance& instance);
  // ErrNotFound when no row has the id.
  [[nodiscard]] Result<Instance> GetInstance(const std::string& id);
  // Ordered by CreatedAt, then by first insertion.
  [[nodiscard]] Result<std::vector<Instance>> ListInstances();
  [[nodiscard]] Status DeleteInstance(const std::string& id);
  // Changes only the desired state (and the update time) of one row, in one
  // statement, so a concurrent write of the row's other columns is kept.
  // True when the state changed, false when it already was `state`;
  // ErrNotFound when no row has the id.
  [[nodiscard]] Result<bool> SetDesiredState(const std::string& id, std::string_view state);
  [[nodiscard]] Status SetObservedState(const std::string& id, const std::string& state,
                                        const std::string& detail);

  // ---- Instance renderings ------------------------------------------------
  // Text that render makes from one instance (the local API's list object),
  // kept per row and made again only after a write to that row: a long list
  // then reads and unseals only the rows written since the last one.
  using InstanceRenderer = void (*)(std::string& out, const Instance& instance);
  struct RenderedInstance {
    std::string ID;
    std::shared_ptr<const std::string> Text;
  };
  using RenderedInstances = std::vector<RenderedInstance>;
  // Every instance, in ListInstances' order. A renderer other than the one
  // last given makes every row afresh.
  [[nodiscard]] Result<std::shared_ptr<const RenderedInstances>> RenderInstances(InstanceRenderer render);

  // ---- Services -----------------------------------------------------------
  [[nodiscard]] Status UpsertService(const InstanceService& service);
  // Ordered by instance id, then service name.
  [[nodiscard]] Result<std::vector<InstanceService>> ListInstanceServices();

  // ---- Domains ------------------------------------------------------------
  [[nodiscard]] Status UpsertDomain(const std::string& domain, const std::string& desired);
  [[nodiscard]] Status SetDomainObserved(const std::string& domain, const std::string& observed,
                                         const std::string& lastError);
  [[nodiscard]] Status SetDomainCert(const std::string& domain, Time notAfter,
                                     const std::string& issuer);
  // ErrNotFound when the domain has no row.
  [[nodiscard]] Status SetDomainBasicAuth(const std::string& domain, const std::string& user,
                                          const std::string& hash);
  [[nodiscard]] Result<std::vector<Domain>> ListDomains();
  [[nodiscard]] Status DeleteDomain(const std::string& domain);

  // ---- Bindings -----------------------------------------------------------
  [[nodiscard]] Status UpsertBinding(const IngressBinding& binding);
  [[nodiscard]] Result<std::vector<IngressBinding>> ListBindings();
  [[nodiscard]] Status DeleteBinding(const std::string& domain);

  // ---- Exclusivity locks --------------------------------------------------
  // ErrLockHeld when another instance holds the group (or took it between
  // this call's read and insert).
  [[nodiscard]] Status TryAcquireLock(const std::string& group, const std::string& instanceID);
  // Holder's instance id, or "" when the group is free.
  [[nodiscard]] Result<std::string> GetLockHolder(const std::string& group);
  [[nodiscard]] Status ReleaseLocksForInstance(const std::string& instanceID);

  // ---- Instance secrets ---------------------------------------------------
  // 64 lower-case hex characters; replaces an existing secret.
  [[nodiscard]] Result<std::string> CreateInstanceSecret(const std::string& instanceID);
  [[nodiscard]] Result<std::string> EnsureInstanceSecret(const std::string& instanceID);
  // Constant-time comparison against every stored secret; ErrNotFound when
  // none matches.
  [[nodiscard]] Result<std::string> LookupInstanceBySecret(const std::string& secret);

  // ---- Template secrets ---------------------------------------------------
  // The stored value for (instance, key), generated on first request.
  [[nodiscard]] Result<std::string> EnsureTemplateSecret(const std::string& instanceID,
                                                         const std::string& key,
                                                         const std::string& charset, int length);
  [[nodiscard]] Status DropTemplateSecrets(const std::string& instanceID);

  // ---- Nonces -------------------------------------------------------------
  // True when the nonce was not seen in the last 24 hours (counted from now).
  [[nodiscard]] Result<bool> CheckAndMarkNonce(const std::string& nonce, Time now);

  // ---- Settings and metadata ----------------------------------------------
  [[nodiscard]] Status SetSystemSetting(const std::string& key, const std::string& value);
  [[nodiscard]] Result<std::map<std::string, std::string>> AllSystemSettings();
  [[nodiscard]] Status SetMeta(const std::string& key, const std::string& value);
  // ErrNotFound when the key was never written.
  [[nodiscard]] Result<std::string> GetMeta(const std::string& key);

 private:
  Store(std::unique_ptr<sqlite::Connection> db, std::unique_ptr<Sealer> sealer, Clock& clock);

  friend Result<int64_t> InsertAudit(Store* store, const AuditRow& row);
  friend Result<std::vector<AuditRow>> TailAudit(Store* store, int n);
  friend Result<std::map<std::string, int64_t>> AuditCounters(Store* store);

  // A statement on the open connection ("store is closed" after Close).
  // Call with mu_ held.
  [[nodiscard]] Result<sqlite::Statement> prepare(std::string_view sql);
  [[nodiscard]] Result<std::string> readLockHolderLocked(const std::string& group);
  int64_t nowUnix() const;
  Result<std::string> createInstanceSecretLocked(const std::string& instanceID);
  // Call with mu_ held, on every write to the instances table (made or
  // not): `id`'s rendering is dropped and the next list reads the table.
  void forgetRenderingLocked(const std::string& id);

  // What RenderInstances made; `list` is null once any row was written.
  struct Renderings {
    InstanceRenderer render = nullptr;
    std::unordered_map<std::string, std::shared_ptr<const std::string>> texts;
    std::shared_ptr<const RenderedInstances> list;
  };

  std::mutex mu_;
  std::unique_ptr<sqlite::Connection> db_;
  std::unique_ptr<Sealer> sealer_;
  Clock& clock_;
  Renderings renderings_;
};

}  // namespace tessal::store
