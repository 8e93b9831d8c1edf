#pragma once
// The settings file as the app writes it, with every write kept in order
// ("key=value", "-key" for a removal) for tests that check what a view or
// the state stored.

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "Core/settings_file.h"
#include "Core/user_defaults.h"

namespace tessal::app::testing {

class RecordingDefaults final : public UserDefaults {
 public:
  explicit RecordingDefaults(std::filesystem::path path) : file_(std::move(path)) {}

  Status set(const std::string& key, DefaultsValue value) override {
    writes.push_back(key + "=" + std::visit([](const auto& v) { return shown(v); }, value));
    return file_.set(key, std::move(value));
  }
  Status remove(const std::string& key) override {
    writes.push_back("-" + key);
    return file_.remove(key);
  }

  std::vector<std::string> writes;

 private:
  std::optional<DefaultsValue> stored(const std::string& key) const override { return file_.value(key); }

  static std::string shown(bool v) { return v ? "true" : "false"; }
  static std::string shown(int64_t v) { return std::to_string(v); }
  static std::string shown(double v) { return std::to_string(v); }
  static std::string shown(const std::string& v) { return v; }

  SettingsFile file_;
};

}  // namespace tessal::app::testing
