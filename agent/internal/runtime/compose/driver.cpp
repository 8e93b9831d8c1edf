/*
 * Manages one docker compose project per instance, with a workspace folder for each under root_.
 * Apply checks the id and spec, renders the body with secrets and env values, and adds the
 * ownership labels to every object. It then makes sure no other store's objects hold the project,
 * writes the compose file and ".env", and runs "up". Stop and Remove first check ownership, then
 * run "down"; when that fails they force removal by label, and Remove also deletes the workspace,
 * the template secrets and the project's images. List reads only the disk, and Status reads only
 * `docker ps`.
 */
#include "agent/internal/runtime/compose/driver.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "agent/internal/diskcheck/diskcheck.h"
#include "agent/internal/instanceid/instance_id.h"
#include "agent/internal/runtime/compose/compose_file.h"
#include "agent/internal/runtime/compose/env_file.h"
#include "agent/internal/runtime/compose/render.h"
#include "agent/internal/runtime/compose/store_marks.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "common/atomic_file.h"
#include "common/make_dirs.h"
#include "common/os_error.h"
#include "common/read_file.h"

namespace tessal::compose {
namespace {

namespace fs = std::filesystem;

// List counts a folder as an instance only when this file exists in it.
constexpr const char* kComposeFile = "docker-compose.yml";
constexpr const char* kEnvFile = ".env";
// Owner read and write, group read, nothing for others; the test checks that the 0027 bits of the
// written compose file stay clear.
constexpr mode_t kFileMode = 0640;
constexpr mode_t kWorkspaceMode = 0750;

}  // namespace

// The test-run name is read once, here, so a test must set its environment before building the
// driver. prog_ starts as the no-op reporter, so Apply can report before SetProgress is called.
Driver::Driver(std::string root, container::SecretProvider* secrets, DockerCLI docker, logging::Logger log,
               std::string storeMark)
    : root_(std::move(root)),
      mark_(std::move(storeMark)),
      testRun_(container::TestRunName()),
      secrets_(secrets),
      docker_(std::move(docker)),
      log_(std::move(log)),
      prog_(&progress::Nop()) {}

// For "i1" this gives "tessal-i1", the project name the fake tool's echoed command line shows.
std::string Driver::ProjectName(std::string_view instanceId) { return "tessal-" + std::string(instanceId); }

std::string Driver::PrimaryContainerName(std::string_view instanceId, std::string_view service) {
  // Compose names containers project-service-index, so "i1" and "web" give "tessal-i1-web-1"; only
  // replica 1 is joined to the edge network.
  return fmt::format("tessal-{}-{}-1", instanceId, service);
}

std::string Driver::Workspace(std::string_view instanceId) const {
  // filename() keeps only the last component, so "a/../b" maps to root_/b, never outside root_;
  // Apply, Stop and Remove validate the id before they get here.
  return (fs::path(root_) / fs::path(instanceId).filename()).string();
}

std::string Driver::composeFile(std::string_view instanceId) const {
  return (fs::path(Workspace(instanceId)) / kComposeFile).string();
}

Result<bool> Driver::Apply(std::stop_token stop, std::string_view instanceId, std::string_view /*templateId*/,
                           const Spec& spec) {
  // Checked apart from Validate so an empty id gets its own message.
  if (instanceId.empty()) return fail("apply: instance id required");
  if (auto ok = instanceid::Validate(instanceId); !ok) return fail(wrap("apply", std::move(ok.error())));
  // A port of 0 counts as unset.
  if (spec.primaryService.empty() || spec.primaryPort == 0) {
    return fail("apply: primary_service and primary_port required");
  }
  // The policy needs the env file's values; its refusal of the body, a key or
  // a host path, still comes first.
  auto variables = ReadEnvFile(spec.envFile);
  // If the env file fails to read, rendering gets empty values, so a refusal of the body can still
  // be reported before the env file's error.
  auto rendered = renderBody(stop, spec, instanceId, secrets_, variables ? *variables : EnvValues{});
  if (!rendered) return fail(wrap("render", std::move(rendered.error())));
  nlohmann::json& tree = rendered->tree;
  // Labels are added after rendering, so they reach every object the body declares; with the
  // simple spec both networks.default and services.web gain "tessal.managed".
  markStoreObjects(tree, container::OwnLabels(mark_, testRun_));
  // Writing the text can still refuse the tree, for example one over 4194304 bytes or with a key
  // too long for YAML readers.
  auto body = composeFileText(tree);
  if (!body) return fail(wrap("render", std::move(body.error())));
  if (!variables) return fail(variables.error());
  // Ownership is checked before anything is written, so every refusal up to here leaves the
  // workspace as it was.
  if (auto ours = checkProjectIsOurs(stop, instanceId); !ours) return fail(wrap("apply", std::move(ours.error())));

  const std::string workspace = Workspace(instanceId);
  if (auto made = makeDirs(workspace, kWorkspaceMode); !made) {
    return fail(wrap("mkdir workspace", std::move(made.error())));
  }
  const std::string file = composeFile(instanceId);
  // Read before the write, so the change check compares against the last applied body; a missing
  // or unreadable file counts as a change.
  auto previous = readFile(file);
  if (auto written = writeFileAtomic(file, *body, kFileMode); !written) {
    return fail(wrap("write compose", std::move(written.error())));
  }
  const std::string envFile = EnvFileText(*variables);
  if (auto written = writeFileAtomic((fs::path(workspace) / kEnvFile).string(), envFile, kFileMode); !written) {
    return fail(wrap("write env file", std::move(written.error())));
  }
  // Only the compose file counts: the same body is no change, whatever ".env" holds.
  const bool changed = !previous || *previous != *body;

  std::vector<std::string> oldImages;
  if (changed) {
    // The disk check, the image snapshot and the pre-pull run only on a change; an unchanged apply
    // goes straight to "up".
    if (auto room = diskcheck::EnsureFreeAtLeast(root_, diskcheck::MiB(spec.minDiskMb)); !room) {
      return fail(room.error());
    }
    // Image ids from before the change; they are removed only after "up" succeeds, and
    // removeImage's outcome is not checked.
    oldImages = projectImageIDs(stop, instanceId);
    if (pull_) {
      for (const auto& image : imageRefs(tree)) {
        // The first failed pull ends the loop and leaves the remaining images for "up" to fetch.
        if (auto pulled = pull_(stop, instanceId, image); !pulled) {
          log_.warn("pre-pull image (continuing, `up` will retry)",
                    {{"instance", instanceId}, {"image", image}, {"err", pulled.error()}});
          break;
        }
      }
      // A stop during the pulls ends the apply before "up", with both files already written.
      if (stop.stop_requested()) return fail("context canceled");
    }
  }

  // A progress of -1; the hang test waits for this report to know that "up" has begun.
  prog_.load()->Report(instanceId, "starting", -1);
  if (auto up = runCompose(stop, instanceId, {"up", "-d", "--remove-orphans"}); !up) {
    // compose quotes what it could not take, a secret among them.
    return fail("compose up: " + rendered->placed.hideEverywhere(up.error().message()));
  }
  // Failures here are only logged, so joining the edge network never fails an apply.
  connectToEdge(stop, instanceId, spec);
  for (const auto& image : oldImages) removeImage(stop, image);
  // A failed "up" returns earlier, so the next apply of the same body reruns "up" yet returns
  // false.
  return changed;
}

void Driver::connectToEdge(std::stop_token stop, std::string_view instanceId, const Spec& spec) {
  // Created without labels when missing; an existing network is no failure.
  (void)docker_.run(stop, {"network", "create", std::string(kEdgeNetwork)}, DockerCLI::Capture::Combined);
  auto connected = docker_.run(stop,
                               {"network", "connect", std::string(kEdgeNetwork),
                                PrimaryContainerName(instanceId, spec.primaryService)},
                               DockerCLI::Capture::Combined);
  // "connect" fails when the container is already on the network, so the failure is logged at
  // debug level only.
  if (!connected.status) {
    log_.debug("connect to edge network (may already be connected)",
               {{"instance", instanceId}, {"err", connected.status.error()}});
  }
}

Result<bool> Driver::Stop(std::stop_token stop, std::string_view instanceId) {
  if (auto ok = instanceid::Validate(instanceId); !ok) return fail(wrap("stop", std::move(ok.error())));
  if (auto ours = checkProjectIsOurs(stop, instanceId); !ours) return fail(wrap("stop", std::move(ours.error())));
  // Unlike in Remove, a failed container listing fails Stop.
  auto containers = projectContainers(stop, instanceId);
  if (!containers) return fail(wrap("stop", std::move(containers.error())));
  // No containers means nothing to stop: "down" is not run and false is returned.
  if (containers->empty()) return false;
  if (auto down = projectDown(stop, instanceId, /*volumes=*/false); !down) {
    log_.warn("compose down by project failed; forcing removal by label",
              {{"instance", instanceId}, {"err", down.error()}});
    // The forced removal's outcome is not checked, so Stop still returns true.
    forceRemoveByLabel(stop, instanceId, /*volumes=*/false);
  }
  return true;
}

Result<bool> Driver::Remove(std::stop_token stop, std::string_view instanceId) {
  if (auto ok = instanceid::Validate(instanceId); !ok) return fail(wrap("remove", std::move(ok.error())));
  if (auto ours = checkProjectIsOurs(stop, instanceId); !ours) return fail(wrap("remove", std::move(ours.error())));
  // Image ids are gathered before "down", while the project's containers still exist.
  auto images = projectImageIDs(stop, instanceId);
  if (auto down = projectDown(stop, instanceId, /*volumes=*/true); !down) {
    log_.warn("compose down by project failed; forcing removal by label",
              {{"instance", instanceId}, {"err", down.error()}});
    forceRemoveByLabel(stop, instanceId, /*volumes=*/true);
  }
  std::error_code ec;
  const std::string workspace = Workspace(instanceId);
  // remove_all on a missing folder reports no error, so Remove of an instance already gone still
  // succeeds.
  fs::remove_all(workspace, ec);
  if (ec) return fail(wrap("rm workspace", osError("unlinkat", workspace, ec.value())));
  // With null secrets, as in the tests, no secrets are dropped.
  if (secrets_ != nullptr) {
    if (auto dropped = secrets_->DropTemplateSecrets(stop, instanceId); !dropped) {
      return fail(wrap("drop secrets", std::move(dropped.error())));
    }
  }
  for (const auto& image : images) removeImage(stop, image);
  return true;
}

Result<std::vector<std::string>> Driver::List(std::stop_token) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  // A root not yet created is an empty list, not an error.
  if (ec == std::errc::no_such_file_or_directory) return ids;
  if (ec) return fail(osError("open", root_, ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entryEc;
    // Per-entry errors are ignored, so an entry that cannot be checked is simply not listed.
    if (it->is_directory(entryEc) && fs::exists(it->path() / kComposeFile, entryEc)) {
      ids.push_back(it->path().filename().string());
    }
  }
  // The error from increment is checked once the loop has ended.
  if (ec) return fail(osError("readdirent", root_, ec.value()));
  // Sorted so the result does not follow directory order; the test creates "b" before "a" and
  // expects "a", "b".
  std::ranges::sort(ids);
  return ids;
}

Result<std::vector<ServiceStatus>> Driver::Status(std::stop_token stop, std::string_view instanceId) {
  // "--all" includes stopped containers; Status runs no ownership check.
  auto ps = docker_.run(stop,
                        {"ps", "--all", "--no-trunc", "--filter", projectFilter(instanceId), "--format",
                         std::string(kStatusFormat)},
                        DockerCLI::Capture::Stdout);
  if (!ps.status) return fail(wrap(fmt::format("docker ps for {}", instanceId), std::move(ps.status.error())));
  // Output the parser cannot read gives an empty list, as the "garbage" test shows.
  return parseStatus(ps.output);
}

}  // namespace tessal::compose
