#pragma once
// Where a value sits in a compose body, for messages:
// "services.web.volumes[0].source".

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tessal::compose {

inline std::string memberPlace(const std::string& place, std::string_view key) {
  return place.empty() ? std::string(key) : place + "." + std::string(key);
}

inline std::string itemPlace(const std::string& place, size_t index) { return fmt::format("{}[{}]", place, index); }

}  // namespace tessal::compose
