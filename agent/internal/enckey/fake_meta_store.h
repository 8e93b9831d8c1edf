#pragma once
// MetaStore in memory for tests: values in a map, and per-key failures of
// reads or writes on demand.

#include <map>
#include <string>

#include "agent/internal/enckey/meta_store.h"
#include "agent/internal/store/errors.h"

namespace tessal::enckey {

class FakeMetaStore final : public MetaStore {
 public:
  Result<std::string> GetMeta(const std::string& key) override {
    ++reads;
    if (auto f = readFailures.find(key); f != readFailures.end()) return fail(f->second);
    auto it = values.find(key);
    if (it == values.end()) return fail(store::ErrNotFound);
    return it->second;
  }
  Status SetMeta(const std::string& key, const std::string& value) override {
    ++writes;
    if (auto f = writeFailures.find(key); f != writeFailures.end()) return fail(f->second);
    values[key] = value;
    return {};
  }

  std::map<std::string, std::string> values;
  std::map<std::string, std::string> readFailures;   // key -> error message
  std::map<std::string, std::string> writeFailures;  // key -> error message
  int reads = 0;
  int writes = 0;
};

}  // namespace tessal::enckey
