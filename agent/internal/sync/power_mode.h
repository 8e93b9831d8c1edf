#pragma once
// Power Mode, as both the install check and the observed-state report read
// it: on exactly when the system setting power_mode is the text "true".

#include <map>
#include <string>

namespace tessal::sync {

inline bool powerModeOn(const std::map<std::string, std::string>& settings) {
  auto it = settings.find("power_mode");
  return it != settings.end() && it->second == "true";
}

}  // namespace tessal::sync
