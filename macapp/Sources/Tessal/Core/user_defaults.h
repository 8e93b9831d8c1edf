#pragma once
// The app's preferences: typed values by key, so the readers' rules hold as
// written ("a value that is not a Boolean counts as true", "an absent key
// reads as 0"). Registered defaults answer for keys nobody has set; they
// live in memory only. Main thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"

namespace tessal::app {

using DefaultsValue = std::variant<bool, int64_t, double, std::string>;

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  // The stored value, else the registered default, else none.
  std::optional<DefaultsValue> value(const std::string& key) const;
  // An integer reading: integers as they are, numbers cut to integers,
  // Booleans as 0 or 1; absent or text reads as 0.
  int64_t integer(const std::string& key) const;
  // The value when it is text.
  std::optional<std::string> text(const std::string& key) const;

  void registerDefault(const std::string& key, DefaultsValue value) { registered_[key] = std::move(value); }

  // Both store the change at once; on failure nothing changed.
  [[nodiscard]] virtual Status set(const std::string& key, DefaultsValue value) = 0;
  // Removing a key that is not set is success.
  [[nodiscard]] virtual Status remove(const std::string& key) = 0;

 protected:
  virtual std::optional<DefaultsValue> stored(const std::string& key) const = 0;

 private:
  std::map<std::string, DefaultsValue> registered_;
};

}  // namespace tessal::app
