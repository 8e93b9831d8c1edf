#pragma once
// The store's mark on every object compose makes for an instance. A project
// is found by its name, and two stores on one engine may hold instances of
// the same id: only the mark tells whose a container, volume or network is,
// as it does for the container driver's objects. Deleting a store's hosting
// data and the app's Pause and Quit go by it.

#include <nlohmann/json.hpp>

namespace tessal::compose {

// Sets `labels` (container::OwnLabels) on every service, on every volume
// and network the file declares, and on the project's default network,
// replacing a value the template gave under the same key. External volumes
// and networks are left as they are: compose makes nothing of them and
// refuses labels beside "external". One whose "external" docker-compose 1.29
// reads as false ({}, false, null) is one compose makes: it gets the mark,
// and loses the "external" that another reader might take otherwise.
void markStoreObjects(nlohmann::json& tree, const nlohmann::json& labels);

}  // namespace tessal::compose
