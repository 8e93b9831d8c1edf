#pragma once
// The Docker engine's objects of this computer's agent store. On a Mac they
// lived on the VM's data disk and went with it; here the host's engine holds
// them, so deleting the hosting data removes them one by one: the
// containers, networks and volumes that carry the store's mark
// ("tessal.store"). The agent puts it on every object it makes, its compose
// projects' included; a compose project label alone says nothing, since
// another store may hold an instance of the same id. A network or volume
// that a container outside the store is attached to or mounts stays, and so
// does every object with another store's mark or none: a volume the user
// made (even one a store container mounts) is the user's. Images stay:
// other stores and users may share them.
//
// Blocking (engine requests of up to 30 s each): call off the main thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Core/places.h"
#include "common/engine_access.h"

namespace tessal::app {

// How the engine knows the store's objects: by its mark. Read it before
// the store itself is deleted.
struct StoreIdentity {
  std::string mark;  // the agent's mark of the store

  static StoreIdentity of(const Places& places);

  // Whether an engine object (as the engine lists it, with its "Labels") is
  // the store's own: it carries the store's mark.
  bool owns(const nlohmann::json& object) const;
};

// The user of this computer, other than this one, whose home folder holds
// the agent store with this mark (the first in the password database);
// none when no home does.
std::optional<std::string> otherHomeOfStoreMark(const std::string& mark);

class StoreEngineObjects {
 public:
  StoreEngineObjects(std::string engineSocket, StoreIdentity store);

  // What removeAll would delete now: the containers' written layers and the
  // volumes' contents. None when the engine does not answer.
  std::optional<std::int64_t> bytes(std::stop_token stop = {}) const;
  // Removes the containers (with their anonymous volumes), then the store's
  // networks and volumes no one else uses. Gone already counts as removed.
  // Gives the names of what stays ("Docker engine" when it answers without
  // its lists); nothing when there is no engine at all (no socket). When the
  // engine cannot be used (not running, or its socket refuses this user),
  // the cause instead: nothing could be asked, so everything stays.
  std::expected<std::vector<std::string>, EngineAccess> removeAll(std::stop_token stop = {}) const;
  // Why the store's agent cannot take the ingress proxy: the words the agent
  // refuses it with while another store's mark is on it. None when the
  // proxy is the store's, unmarked or absent, or the engine does not answer.
  std::optional<std::string> proxyRefusal(std::stop_token stop = {}) const;
  // The same refusal, and whose the proxy is: the user of this computer
  // (not this one) whose home folder holds the folders it mounts, or, with
  // only its volume left, whose home holds the store of the volume's mark.
  // No holder when none does: an earlier set-up, or this user's own from
  // another place, left it, or (for a volume) the home that holds it could
  // not be read.
  struct ProxyHold {
    std::string refusal;
    std::optional<std::string> holder;
    bool volumeOnly = false;  // the container is gone; its volume with another store's mark stays
    std::string volumeMark;   // that volume's mark
  };
  // The holder found before for a volume mark. Finding it opens every home
  // folder (each one mounted, where homes are automounted or on the
  // network), so while the proxy's volume keeps that mark, `known` is taken
  // as the answer and no home is opened. `known` follows what the read saw:
  // the volume's mark and holder, none once the volume or its mark is seen
  // gone, and as it was where the engine did not answer or the volume was
  // not looked at.
  struct VolumeHolder {
    std::string mark;
    std::optional<std::string> holder;
    bool operator==(const VolumeHolder&) const = default;
  };
  std::optional<ProxyHold> proxyHold(std::optional<VolumeHolder>* known = nullptr, std::stop_token stop = {}) const;
  // Caddy's own first error line when the proxy stopped because it refused
  // its configuration (it restarts or exited). None when it runs, is absent,
  // or the engine does not answer.
  std::optional<std::string> proxyFailure(std::stop_token stop = {}) const;

 private:
  std::string socket_;
  StoreIdentity store_;
};

}  // namespace tessal::app
