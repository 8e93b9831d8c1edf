#pragma once
// The device inventory of "agent:register". No camera is ever detected, so
// the inventory is always reported empty: {"cameras":null}.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessal::inventory {

struct Camera {
  std::string ID;     // "id"
  std::string Label;  // "label"
  std::string Kind;   // "kind"
};

struct Inventory {
  std::vector<Camera> Cameras;  // "cameras": null when empty
};

nlohmann::ordered_json toJSON(const Inventory& inventory);

}  // namespace tessal::inventory
