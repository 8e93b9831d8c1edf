#pragma once
// The store's metadata as the device key and the device token need it: one
// text value per key. The store implements it through StoreMeta
// (store_meta.h); tests use a map.

#include <string>

#include "common/error.h"

namespace tessal::enckey {

class MetaStore {
 public:
  virtual ~MetaStore() = default;
  // The value, or an error that is store::ErrNotFound when the key is absent.
  [[nodiscard]] virtual Result<std::string> GetMeta(const std::string& key) = 0;
  // Writes (or replaces) the value.
  [[nodiscard]] virtual Status SetMeta(const std::string& key, const std::string& value) = 0;
};

}  // namespace tessal::enckey
