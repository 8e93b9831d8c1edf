// The docker commands the driver runs on a whole project: compose itself,
// listing its containers and images, and the forced removal by label when
// compose cannot take the project down.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "agent/internal/runtime/compose/driver.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "common/trim_space.h"

namespace tessal::compose {
namespace {

using Capture = DockerCLI::Capture;

// Splits on any white space; empty or blank output gives an empty list.
std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// head is taken by value, so callers that move it in avoid a copy.
std::vector<std::string> plus(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

// Matches the label compose puts on each object it makes for the project.
std::string Driver::projectFilter(std::string_view instanceId) const {
  return "label=com.docker.compose.project=" + ProjectName(instanceId);
}

// The options go before the subcommand. The project name is always given. --file is added only
// when the workspace holds docker-compose.yml, and --env-file only when .env exists beside it. ec
// takes any filesystem error, in which case the file counts as absent.
std::vector<std::string> Driver::composeArgs(std::string_view instanceId,
                                             const std::vector<std::string>& args) const {
  std::vector<std::string> out{"--project-name", ProjectName(instanceId)};
  const std::filesystem::path workspace = Workspace(instanceId);
  std::error_code ec;
  if (std::filesystem::exists(workspace / "docker-compose.yml", ec)) {
    out.insert(out.end(), {"--file", (workspace / "docker-compose.yml").string()});
    if (std::filesystem::exists(workspace / ".env", ec)) out.insert(out.end(), {"--env-file", (workspace / ".env").string()});
  }
  return plus(std::move(out), args);
}

tessal::Status Driver::runCompose(std::stop_token stop, std::string_view instanceId,
                                  const std::vector<std::string>& args) {
  // The error quotes only the caller's args, not the paths composeArgs added.
  auto ran = docker_.compose(stop, composeArgs(instanceId, args), Capture::Combined);
  if (ran.status) return {};
  return fail(fmt::format("docker {}: {} (output: {})", fmt::join(args, " "), ran.status.error().message(),
                          trimSpace(ran.output)));
}

// Gives "down [-v] --remove-orphans", with -v only when volumes should go too.
tessal::Status Driver::projectDown(std::stop_token stop, std::string_view instanceId, bool volumes) {
  std::vector<std::string> args{"down"};
  if (volumes) args.push_back("-v");
  args.push_back("--remove-orphans");
  auto ran = docker_.compose(stop, composeArgs(instanceId, args), Capture::Combined);
  if (ran.status) return {};
  return fail(fmt::format("compose down (project {}): {} (output: {})", ProjectName(instanceId),
                          ran.status.error().message(), trimSpace(ran.output)));
}

// Best effort: a listing failure skips that step, and each removal's result is ignored. Containers
// go first, because docker keeps a volume or network that a container still uses.
void Driver::forceRemoveByLabel(std::stop_token stop, std::string_view instanceId, bool volumes) {
  const std::string filter = projectFilter(instanceId);
  if (auto ps = docker_.run(stop, {"ps", "-aq", "--filter", filter}, Capture::Stdout); ps.status) {
    for (const auto& id : fields(ps.output)) {
      std::vector<std::string> rm{"rm", "-f"};
      if (volumes) rm.push_back("-v");
      rm.push_back(id);
      (void)docker_.run(stop, rm, Capture::Combined);
    }
  }
  // Volumes are removed only when asked, as projectDown does with -v.
  if (volumes) {
    if (auto ls = docker_.run(stop, {"volume", "ls", "-q", "--filter", filter}, Capture::Stdout); ls.status) {
      for (const auto& name : fields(ls.output)) (void)docker_.run(stop, {"volume", "rm", "-f", name}, Capture::Combined);
    }
  }
  // Networks are removed whatever volumes says.
  if (auto ls = docker_.run(stop, {"network", "ls", "-q", "--filter", filter}, Capture::Stdout); ls.status) {
    for (const auto& id : fields(ls.output)) (void)docker_.run(stop, {"network", "rm", id}, Capture::Combined);
  }
}

tessal::Status Driver::checkProjectIsOurs(std::stop_token stop, std::string_view instanceId) {
  // The marks of the project's containers and volumes, one a line; the
  // unmarked ones (made before compose objects were marked) give none.
  const std::string format = fmt::format("{{{{.Label \"{}\"}}}}", container::kLabelStore);
  // With this format, docker prints one mark per object, and an object without the label gives an
  // empty line, which fields drops.
  const std::string filter = projectFilter(instanceId);
  const std::pair<const char*, std::vector<std::string>> listings[] = {
      {"containers", {"ps", "--all", "--filter", filter, "--format", format}},
      {"volumes", {"volume", "ls", "--filter", filter, "--format", format}},
  };
  for (const auto& [kind, args] : listings) {
    auto ls = docker_.run(stop, args, Capture::Stdout);
    // A tool that cannot list the project cannot take it up or down either.
    if (!ls.status) {
      log_.warn("list project objects", {{"instance", instanceId}, {"kind", kind}, {"err", ls.status.error()}});
      continue;
    }
    // Fails at the first mark that differs from this agent's mark_.
    for (const auto& mark : fields(ls.output)) {
      if (mark != mark_) {
        return fail(fmt::format("compose project {} holds {} of another agent's store", quote(ProjectName(instanceId)), kind));
      }
    }
  }
  return {};
}

Result<std::vector<std::string>> Driver::projectContainers(std::stop_token stop, std::string_view instanceId) {
  // "-a" also lists stopped containers; "-q" prints only their IDs.
  auto ps = docker_.run(stop, {"ps", "-aq", "--filter", projectFilter(instanceId)}, Capture::Stdout);
  if (!ps.status) return fail(wrap(fmt::format("docker ps for {}", instanceId), std::move(ps.status.error())));
  return fields(ps.output);
}

// Every failure is logged at debug level and yields an empty list, so image cleanup just finds
// nothing to remove.
std::vector<std::string> Driver::projectImageIDs(std::stop_token stop, std::string_view instanceId) {
  auto containers = projectContainers(stop, instanceId);
  if (!containers) {
    log_.debug("image cleanup: list project containers", {{"instance", instanceId}, {"err", containers.error()}});
    return {};
  }
  // With no containers there is nothing to inspect, and docker inspect would fail without
  // arguments.
  if (containers->empty()) return {};
  // A single inspect call covers all containers, printing one image ID each.
  auto inspect = docker_.run(stop, plus({"inspect", "--format", "{{.Image}}"}, *containers), Capture::Stdout);
  if (!inspect.status) {
    log_.debug("image cleanup: inspect project containers", {{"instance", instanceId}, {"err", inspect.status.error()}});
    return {};
  }
  std::vector<std::string> images;
  // Keeps the first of each ID in order, so two containers on one image give it once.
  for (auto& id : fields(inspect.output)) {
    if (std::ranges::find(images, id) == images.end()) images.push_back(std::move(id));
  }
  return images;
}

void Driver::removeImage(std::stop_token stop, const std::string& imageId) {
  // An empty ID is skipped without calling docker.
  if (imageId.empty()) return;
  auto rm = docker_.run(stop, {"image", "rm", imageId}, Capture::Combined);
  // A failure, for an image in use or already removed, is logged and not returned.
  if (!rm.status) {
    log_.debug("kept image (in use or already gone)", {{"image", imageId}, {"out", trimSpace(rm.output)}});
    return;
  }
  log_.info("reclaimed orphaned image", {{"image", imageId}});
}

}  // namespace tessal::compose
