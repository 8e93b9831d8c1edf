// Container creation, start and deletion, and the preparation of writable
// bind directories on the agent's file system.
#include "agent/internal/runtime/container/driver.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/internal/runtime/container/binds.h"
#include "agent/internal/runtime/container/create_body.h"
#include "agent/internal/runtime/container/engine_answer.h"
#include "common/json.h"
#include "common/make_dirs.h"
#include "common/os_error.h"

namespace tessal::container {

Status Driver::create(std::stop_token stop, std::string_view name, std::string_view instanceId,
                      std::string_view templateId, std::string_view configHash, const Spec& spec) {
  const Workspace workspace = instanceWorkspace(dataRoot_, templateId, instanceId);
  std::vector<VolumeMount> volumes = spec.volumes.value_or(std::vector<VolumeMount>{});
  auto resolved = resolveBinds(workspace, volumes);
  if (!resolved) return fail(resolved.error());
  for (const std::string& dir : resolved->writableSources) {
    if (!dir.starts_with('/')) continue;
    if (auto prepared = prepareBindDir(stop, dir, spec.image); !prepared) return prepared;
  }

  if (!spec.network.empty()) {
    if (auto ensured = EnsureNetwork(stop, spec.network); !ensured) {
      return fail(wrap(fmt::format("ensure network {}", quote(spec.network)), ensured.error()));
    }
  }

  if (auto ensured = ensureVolumes(stop, volumes); !ensured) return ensured;

  unixhttp::Request request;
  request.method = "POST";
  request.target = "/containers/create?" + unixhttp::buildQuery({{"name", std::string(name)}});
  request.body = json::encode(createBody(spec, instanceId, templateId, configHash, mark_, resolved->binds, testRun_));
  auto response = engine_.send(request, std::move(stop));
  if (!response) return fail(response.error());
  if (response->status >= 300) return fail(engineAnswer(fmt::format("create {}: {}", response->status, response->body)));
  return {};
}

// The container's user must be able to write its bind directory: owned by
// the image's numeric user with the agent's group, or world-writable when the
// image names its user only by name. A container can write into its own
// workspace, so the path is walked without following links and the owner and
// mode are changed through the descriptor: a planted link fails the instance
// instead of opening up what it points to.
Status Driver::prepareBindDir(std::stop_token stop, const std::string& dir, std::string_view image) {
  auto opened = openDirsNoFollow(dir, 0750);
  if (!opened) {
    if (is(opened.error(), ErrSymlinkInPath)) return fail(wrap(fmt::format("bind dir {}", quote(dir)), opened.error()));
    log_.warn("pre-create bind dir", {{"err", opened.error()}, {"dir", dir}});
    return {};
  }
  const int fd = opened->get();
  gid_t gid = ::getegid();
  if (auto uid = imageRunUID(std::move(stop), image)) {
    if (::fchown(fd, *uid, gid) != 0) {
      log_.warn("chown bind dir", {{"err", osError("chown", dir, errno)}, {"dir", dir}, {"uid", *uid}, {"gid", gid}});
    }
    if (::fchmod(fd, 02770) != 0) {
      log_.warn("chmod bind dir", {{"err", osError("chmod", dir, errno)}, {"dir", dir}});
    }
    return {};
  }
  (void)::fchown(fd, static_cast<uid_t>(-1), gid);
  if (::fchmod(fd, 0777) != 0) {
    log_.warn("chmod bind dir", {{"err", osError("chmod", dir, errno)}, {"dir", dir}});
  }
  log_.warn("bind dir left world-writable: image declares a non-numeric USER", {{"image", image}, {"dir", dir}});
  return {};
}

Status Driver::start(std::stop_token stop, std::string_view name) {
  unixhttp::Request request;
  request.method = "POST";
  request.target = "/containers/" + unixhttp::escapePathSegment(name) + "/start";
  auto response = engine_.send(request, std::move(stop));
  if (!response) return fail(response.error());
  if (response->status == 204 || response->status == 304) return {};
  return fail(engineAnswer(fmt::format("start {}: {}", response->status, response->body)));
}

Status Driver::removeContainer(std::stop_token stop, std::string_view id) {
  unixhttp::Request request;
  request.method = "DELETE";
  request.target = "/containers/" + unixhttp::escapePathSegment(id) + "?" +
                   unixhttp::buildQuery({{"force", "true"}, {"v", "true"}});
  auto response = engine_.send(request, std::move(stop));
  if (!response) return fail(response.error());
  if (response->status == 204 || response->status == 404) return {};
  return fail(engineAnswer(fmt::format("remove {}: {}", response->status, response->body)));
}

}  // namespace tessal::container
