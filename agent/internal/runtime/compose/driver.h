#pragma once
// The compose driver: one compose project "tessal-<instance id>" per compose
// instance, run through the compose command of the docker command-line tool.
// Each instance has a workspace folder under the compose root holding its
// "docker-compose.yml", the tree read from the rendered body written as JSON
// (compose_file.h), and its ".env", the checked env file's values written
// for python-dotenv to read back unchanged (env_file.h); the compose file is
// the driver's only memory of what it applied.
//
// Every docker command is a child process bound to the caller's stop token.
// The driver takes no locks: the reconciler never runs Apply, Stop or Remove
// for one instance at once, while List and Status may run beside them.

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/ingress/proxy_names.h"
#include "agent/internal/logging/logger.h"
#include "agent/internal/progress/progress.h"
#include "agent/internal/runtime/compose/docker_cli.h"
#include "agent/internal/runtime/compose/spec.h"
#include "agent/internal/runtime/compose/status.h"
#include "agent/internal/runtime/container/secret_provider.h"
#include "common/error.h"

namespace tessal::compose {

// The network the primary service joins so the reverse proxy reaches it.
inline constexpr std::string_view kEdgeNetwork = ingress::kEdgeNetwork;

class Driver {
 public:
  // Pulls an image for an instance with progress reports (the container
  // driver's PullImageFor).
  using ImagePuller =
      std::function<tessal::Status(std::stop_token stop, std::string_view instanceId, std::string_view image)>;

  // `secrets` (may be null) and `log` are used for the driver's life. Every
  // object of the written projects carries `storeMark` (store_marks.h); an
  // empty one leaves "tessal.store" out.
  Driver(std::string root, container::SecretProvider* secrets, DockerCLI docker, logging::Logger log,
         std::string storeMark = {});

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Set before the driver is shared with other threads; without one (the
  // one-shot mode) Apply does not pre-pull.
  void SetImagePuller(ImagePuller pull) { pull_ = std::move(pull); }
  // The no-op reporter when null; must outlive the driver.
  void SetProgress(progress::Reporter* reporter) { prog_ = &progress::OrNop(reporter); }

  static std::string ProjectName(std::string_view instanceId);
  // The first container of a service, as compose names it.
  static std::string PrimaryContainerName(std::string_view instanceId, std::string_view service);
  std::string Workspace(std::string_view instanceId) const;
  const DockerCLI& docker() const { return docker_; }

  // Renders and writes the workspace and brings the project up. True when
  // the written compose file differs from the one before (a first apply
  // always). "up" runs on every apply, so drifted services come back.
  [[nodiscard]] Result<bool> Apply(std::stop_token stop, std::string_view instanceId, std::string_view templateId,
                                   const Spec& spec);
  // Takes the project's containers down ("down" without "-v"), keeping the
  // workspace, the named volumes and the template secrets. True when the
  // project still had containers; a project already down is left alone.
  [[nodiscard]] Result<bool> Stop(std::stop_token stop, std::string_view instanceId);
  // Takes the project down with its volumes and deletes the workspace and
  // the template secrets; true on success.
  [[nodiscard]] Result<bool> Remove(std::stop_token stop, std::string_view instanceId);
  // Instance ids whose workspace holds a compose file, by name. A missing
  // root is an empty list.
  [[nodiscard]] Result<std::vector<std::string>> List(std::stop_token stop);
  // The project's services as `docker ps` sees them, sorted by service.
  [[nodiscard]] Result<std::vector<ServiceStatus>> Status(std::stop_token stop, std::string_view instanceId);

 private:
  std::string composeFile(std::string_view instanceId) const;
  std::string projectFilter(std::string_view instanceId) const;
  // "--project-name P [--file F [--env-file E]] args" for "docker compose":
  // the file and env file when the workspace holds them.
  std::vector<std::string> composeArgs(std::string_view instanceId, const std::vector<std::string>& args) const;
  [[nodiscard]] tessal::Status runCompose(std::stop_token stop, std::string_view instanceId,
                                          const std::vector<std::string>& args);
  // Fails when a container or volume of the instance's project carries
  // another store's mark: an instance of the same id in another store, whose
  // objects "up" would take over and "down -v" would delete. A listing
  // the tool fails is only logged: the commands after it fail the same way.
  [[nodiscard]] tessal::Status checkProjectIsOurs(std::stop_token stop, std::string_view instanceId);
  [[nodiscard]] tessal::Status projectDown(std::stop_token stop, std::string_view instanceId, bool volumes);
  void forceRemoveByLabel(std::stop_token stop, std::string_view instanceId, bool volumes);
  [[nodiscard]] Result<std::vector<std::string>> projectContainers(std::stop_token stop,
                                                                   std::string_view instanceId);
  std::vector<std::string> projectImageIDs(std::stop_token stop, std::string_view instanceId);
  void removeImage(std::stop_token stop, const std::string& imageId);
  void connectToEdge(std::stop_token stop, std::string_view instanceId, const Spec& spec);

  std::string root_;
  std::string mark_;
  std::string testRun_;
  container::SecretProvider* secrets_;
  DockerCLI docker_;
  logging::Logger log_;
  ImagePuller pull_;
  std::atomic<progress::Reporter*> prog_;
};

}  // namespace tessal::compose
