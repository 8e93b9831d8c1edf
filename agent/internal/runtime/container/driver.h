#pragma once
// The container driver: the agent's client of the Docker Engine for
// single-container instances. It keeps exactly one container
// "tessal-<instance id>" per instance, recreated when its configuration
// hash changes or it is not running, pulls missing images with progress
// reports, verifies pinned digests after a pull, and removes the container
// and its image when the instance goes. The compose driver and the ingress
// manager use its pulls, networks, inspection and request client.
//
// Every operation takes a stop token that aborts its HTTP exchanges. Errors
// built from an error answer of the engine carry ErrEngineAnswer
// (engine_answer.h); transport failures carry the transport's Go-worded text.
// The driver takes no locks of its own; all operations may run concurrently.
//
// Several agents may share the engine: the driver marks the containers,
// networks and named volumes it creates with its store's mark
// (store_mark.h), lists only containers with that mark or none, and never
// removes or replaces a container with another mark. A template mounts
// only named volumes of its store (driver_volumes.cpp): a volume that exists
// without the store's mark may hold a user's or another store's data, and is
// the instance's error.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/logging/logger.h"
#include "agent/internal/progress/progress.h"
#include "agent/internal/runtime/container/engine_client.h"
#include "agent/internal/runtime/container/spec.h"
#include "common/error.h"

namespace tessal::container {

inline constexpr std::string_view kDefaultDockerSocket = "/var/run/docker.sock";

// One managed container as listed; the last three are its label values
// (empty when a label is missing).
struct ManagedContainer {
  std::string ID;
  std::string Name;   // first Docker name without its leading "/"
  std::string State;  // "running", "exited", "created", ...
  std::string InstanceID;
  std::string TemplateID;
  std::string ConfigHash;

  bool operator==(const ManagedContainer&) const = default;
};

class Driver {
 public:
  // An empty socket path means "/var/run/docker.sock". `dataRoot` holds the
  // instances' workspaces, "<dataRoot>/<template id>/<instance id>", the
  // only host paths a template may bind (made there when writable), and its
  // file system is the one whose free space a pull needs; the agent passes
  // its own, every test a folder of its own. The timeouts are the Engine
  // API's defaults (5 s connect, 30 s per request) unless a test shortens
  // them. An empty store mark creates unmarked containers and touches only
  // unmarked ones. The driver's lines carry "component":"docker", added
  // here: give it the process logger.
  Driver(std::string socketPath, std::string dataRoot, logging::Logger log, EngineTimeouts timeouts = {},
         std::string storeMark = {});
  static std::unique_ptr<Driver> New(std::string socketPath, std::string dataRoot, logging::Logger log,
                                     std::string storeMark);

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Reports go to `reporter` from now on (the no-op reporter when null). The
  // reporter must outlive the driver.
  void SetProgress(progress::Reporter* reporter);

  // The request client (30 s per exchange, same version path as the driver)
  // for callers that make their own Engine API requests.
  EngineClient& HTTP() { return engine_; }

  // GET "/_ping". "docker ping: <transport error>" or
  // "docker ping: unexpected status <n>".
  [[nodiscard]] Status Ping(std::stop_token stop);

  // The value of the "tessal.store" label of the containers this driver
  // creates, for other managed containers to carry as well.
  const std::string& StoreMark() const { return mark_; }

  // Every container labelled "tessal.managed=1" that carries this driver's
  // store mark or none, in Docker's order. One retry after a transient
  // transport failure.
  [[nodiscard]] Result<std::vector<ManagedContainer>> List(std::stop_token stop);

  // Converges the instance's container to `spec` (already expanded). True
  // when a container was created and started; false when the running
  // container already has the spec's hash. An id not of the one form
  // (instanceid), a container of that name with another store's mark or of
  // another instance, or a named volume not of the store's is an error, and
  // the container stays as it was.
  [[nodiscard]] Result<bool> Apply(std::stop_token stop, std::string_view instanceId, std::string_view templateId,
                                   const Spec& spec);

  // Deletes the instance's container and reclaims its image when a registry
  // can give it back (reclaimImage). True when a container was found; no
  // container, or only one with another store's mark or without the
  // instance's label (the proxy "tessal-caddy" for an id "caddy" an older
  // agent took), is no error.
  [[nodiscard]] Result<bool> Remove(std::stop_token stop, std::string_view instanceId);

  // Pulls the image when it is not present (no progress reports).
  [[nodiscard]] Status PullImage(std::stop_token stop, std::string_view image);
  // Pulls the image when it is not present, reporting "pulling" for the instance.
  [[nodiscard]] Status PullImageFor(std::stop_token stop, std::string_view instanceId, std::string_view image);

  // Creates the bridge network labelled managed when it does not exist; a
  // network created meanwhile by someone else is success.
  [[nodiscard]] Status EnsureNetwork(std::stop_token stop, std::string_view name);
  // Connects the container (name or id); already connected is success.
  [[nodiscard]] Status ConnectContainerToNetwork(std::stop_token stop, std::string_view container,
                                                 std::string_view network);

  // "tessal.managed" and this store's mark: what the networks and volumes
  // the agent makes carry, so deleting the store's data finds them. With
  // TESSAL_TEST_RUN set when the driver was made, also "tessal.test.run"
  // with its value: a test suite names its run so, and its machine-state
  // check tells the proxies of its own tests from any other.
  nlohmann::json ownLabels() const;
  // Creates the named volume with ownLabels. The answer is the engine's
  // volume as it is: one made meanwhile by someone else comes back with its
  // own labels, so the caller checks them.
  [[nodiscard]] Result<std::string> createMarkedVolume(std::stop_token stop, const std::string& name);

  // The container's inspection object, or nullopt when it does not exist.
  [[nodiscard]] Result<std::optional<nlohmann::ordered_json>> Inspect(std::stop_token stop, std::string_view name);

 private:
  struct ContainerSummary {
    std::string ID;
    std::string Name;
    std::string State;
    std::map<std::string, std::string> Labels;
    std::string ImageID;
  };

  [[nodiscard]] Result<std::optional<ContainerSummary>> findByName(std::stop_token stop, std::string_view name);
  [[nodiscard]] Status pullIfMissing(std::stop_token stop, std::string_view instanceId, std::string_view image,
                                     uint64_t requiredBytes);
  [[nodiscard]] Status verifyPulledDigest(std::stop_token stop, std::string_view image);
  std::optional<uint32_t> imageRunUID(std::stop_token stop, std::string_view image);
  [[nodiscard]] Status create(std::stop_token stop, std::string_view name, std::string_view instanceId,
                              std::string_view templateId, std::string_view configHash, const Spec& spec);
  // Fails only on a symbolic link in the path; other failures are logged.
  [[nodiscard]] Status prepareBindDir(std::stop_token stop, const std::string& dir, std::string_view image);
  // Creates each named volume the mounts use that does not exist yet, with
  // the labels of ownLabels, before the container that mounts it; refuses
  // one that exists without them and every name of the agent's own.
  [[nodiscard]] Status ensureVolumes(std::stop_token stop, const std::vector<VolumeMount>& mounts);
  // Refuses the volume of this inspection unless it carries ownLabels.
  [[nodiscard]] Status ownVolume(const std::string& name, std::string_view inspection) const;
  [[nodiscard]] Status start(std::stop_token stop, std::string_view name);
  [[nodiscard]] Status removeContainer(std::stop_token stop, std::string_view id);
  // Deletes an image no container of the instance uses any more, but only
  // one that can be pulled again: an image with a registry digest, as every
  // image the agent pulls has. One made
  // on this engine (docker build, import, load) stays, since nothing could
  // bring it back. The outcome is only logged.
  void reclaimImage(std::stop_token stop, std::string_view imageId);

  progress::Reporter& progress() const { return *prog_.load(); }

  EngineClient engine_;
  std::string dataRoot_;
  logging::Logger log_;
  std::string mark_;
  std::string testRun_;
  std::atomic<progress::Reporter*> prog_;
};

}  // namespace tessal::container
