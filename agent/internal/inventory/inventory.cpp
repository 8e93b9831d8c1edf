/*
 * Encodes the device inventory as ordered JSON, each camera with its keys in the order id, label,
 * kind.
 */
#include "agent/internal/inventory/inventory.h"

namespace tessal::inventory {

nlohmann::ordered_json toJSON(const Inventory& inv) {
  nlohmann::ordered_json out;
  // The first push_back turns the null into an array, so an empty list stays null instead of [].
  out["cameras"] = nullptr;
  for (const auto& c : inv.Cameras) {
    nlohmann::ordered_json cam;
    cam["id"] = c.ID;
    cam["label"] = c.Label;
    cam["kind"] = c.Kind;
    out["cameras"].push_back(std::move(cam));
  }
  return out;
}

}  // namespace tessal::inventory
