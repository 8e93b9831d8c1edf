#pragma once
// MetaStore over the agent's store. The store seals the secret keys
// (device_jwt, enc_x25519_priv_b64) at rest.

#include "agent/internal/enckey/meta_store.h"
#include "agent/internal/store/store.h"

namespace tessal::enckey {

class StoreMeta final : public MetaStore {
 public:
  // The store must outlive this object.
  explicit StoreMeta(store::Store& store) : store_(store) {}

  Result<std::string> GetMeta(const std::string& key) override { return store_.GetMeta(key); }
  Status SetMeta(const std::string& key, const std::string& value) override { return store_.SetMeta(key, value); }

 private:
  store::Store& store_;
};

}  // namespace tessal::enckey
