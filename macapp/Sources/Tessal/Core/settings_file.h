#pragma once
// User defaults kept in one JSON object in a file
// ("~/Library/Preferences/tessalapp.macapp.json"), each value with its JSON
// type. The file is read once, when this is made; every change rewrites it
// at once with writeFileAtomic. A file that cannot be read or parsed reads as
// empty and is moved aside to "<file>.corrupt" before the next write, never
// overwritten. Members of other types (arrays, objects, null) read as absent
// and are kept as they are.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "Core/user_defaults.h"

namespace tessal::app {

class SettingsFile final : public UserDefaults {
 public:
  explicit SettingsFile(std::filesystem::path path, WriteFault fault = {});

  // Errors: those of writeFileAtomic and "mkdir <folder>: ...", or
  // "rename <file>: ..." when the unreadable file cannot be set aside.
  [[nodiscard]] Status set(const std::string& key, DefaultsValue value) override;
  [[nodiscard]] Status remove(const std::string& key) override;

 private:
  std::optional<DefaultsValue> stored(const std::string& key) const override;
  Status write(const nlohmann::ordered_json& values);

  std::filesystem::path path_;
  WriteFault fault_;
  nlohmann::ordered_json values_ = nlohmann::ordered_json::object();
  bool setAside_ = false;
};

}  // namespace tessal::app
