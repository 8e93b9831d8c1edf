#pragma once
// Which agent's store a managed container belongs to. Several users of one
// machine may share its Docker engine, each with an agent of their own; every
// container an agent makes carries the "tessal.store" label with its store's
// mark, and an agent removes only containers with its own mark or with none
// (those made before containers were marked). Other managed containers (the
// ingress proxy), and the networks and named volumes an agent makes, carry
// the same label, so deleting a store's hosting data can find them (the app
// does, before it deletes the store).

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::container {

inline constexpr std::string_view kLabelManaged = "tessal.managed";
inline constexpr std::string_view kLabelStore = "tessal.store";
// The test run whose agent made the object (Driver::ownLabels).
inline constexpr std::string_view kLabelTestRun = "tessal.test.run";

// The mark of the store whose database is at `stateDb`: 32 hex digits of the
// SHA-256 of the database's absolute path with symlinks resolved (the file
// need not exist yet). It stays the same across restarts and for a new
// database at the same place, and differs between data roots.
[[nodiscard]] Result<std::string> StoreMarkOf(const std::filesystem::path& stateDb);

// Whether the agent whose store has `mark` may remove a container with these
// labels: it carries that mark, or no mark at all.
bool OwnedBy(const std::map<std::string, std::string>& labels, std::string_view mark);

// What the objects an agent makes for its store carry besides the instance
// containers' own labels (networks, named volumes, every object of a compose
// instance): "tessal.managed" = "1" and, with a mark, "tessal.store" = mark;
// in a named test run (TestRunName), also "tessal.test.run" = its name.
nlohmann::json OwnLabels(std::string_view mark, std::string_view testRun = {});

// The test run that TESSAL_TEST_RUN names, empty when none does: a suite
// names its run so, and its machine-state check tells what its own tests made
// from what the machine's agent or another run made.
std::string TestRunName();

// Whether an engine object with these labels carries every one of
// OwnLabels(mark): one this store made, as far as labels can tell.
bool CarriesOwnLabels(const std::map<std::string, std::string>& labels, std::string_view mark);

// Why an agent leaves the container `name` alone: another store's mark is on
// it. The app shows the same words while the ingress proxy is another's.
std::string ForeignContainerText(std::string_view name);
// The same for a volume, such as the proxy's left behind by another store.
std::string ForeignVolumeText(std::string_view name);

}  // namespace tessal::container
