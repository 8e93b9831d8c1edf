/*
 * Resolves each key through value(), which takes the stored value first and then the registered
 * default; integer() and text() only reinterpret that result.
 */
#include "Core/user_defaults.h"

#include <cmath>
#include <limits>

namespace tessal::app {

std::optional<DefaultsValue> UserDefaults::value(const std::string& key) const {
  if (auto v = stored(key)) return v;
  if (auto it = registered_.find(key); it != registered_.end()) return it->second;
  return std::nullopt;
}

int64_t UserDefaults::integer(const std::string& key) const {
  auto v = value(key);
  if (!v) return 0;
  if (auto* i = std::get_if<int64_t>(&*v)) return *i;
  if (auto* b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
  if (auto* d = std::get_if<double>(&*v)) {
    // Out of range or not a number: no sensible integer.
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return 0;
    // 9.2e18 is just below 2^63, so the cast fits; it truncates toward zero, so 4096.7 gives 4096.
    return static_cast<int64_t>(*d);
  }
  // Strings read as 0.
  return 0;
}

std::optional<std::string> UserDefaults::text(const std::string& key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  return std::nullopt;
}

}  // namespace tessal::app
