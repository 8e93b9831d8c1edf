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
#include "common/os_error.h"

namespace tessal::container {
namespace {

// Creates dir and its missing parents with `mode` (before the umask).
Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(dir.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(osError("mkdir", dir, errno));
  return {};
}

}  // namespace

Status Driver::create(std::stop_token stop, std::string_view name, std::string_view instanceId,
                      std::string_view templateId, std::string_view configHash, const Spec& spec) {
  std::string workspace = instanceWorkspace(templateId, instanceId);
  std::vector<VolumeMount> volumes = spec.volumes.value_or(std::vector<VolumeMount>{});
  auto resolved = resolveBinds(workspace, volumes);
  if (!resolved) return fail(resolved.error());
  for (const std::string& dir : resolved->writableSources) {
    if (dir.starts_with('/')) prepareBindDir(stop, dir, spec.image);
  }

  if (!spec.network.empty()) {
    if (auto ensured = EnsureNetwork(stop, spec.network); !ensured) {
      return fail(wrap(fmt::format("ensure network {}", quote(spec.network)), ensured.error()));
    }
  }

  unixhttp::Request request;
  request.method = "POST";
  request.target = "/containers/create?" + unixhttp::buildQuery({{"name", std::string(name)}});
  request.body = json::encode(createBody(spec, instanceId, templateId, configHash, mark_, resolved->binds));
  auto response = engine_.send(request, std::move(stop));
  if (!response) return fail(response.error());
  if (response->status >= 300) return fail(engineAnswer(fmt::format("create {}: {}", response->status, response->body)));
  return {};
}

// The container's user must be able to write its bind directory: owned by
// the image's numeric user with the agent's group, or world-writable when the
// image names its user only by name.
void Driver::prepareBindDir(std::stop_token stop, const std::string& dir, std::string_view image) {
  if (auto made = mkdirAll(dir, 0750); !made) {
    log_.warn("pre-create bind dir", {{"err", made.error()}, {"dir", dir}});
    return;
  }
  gid_t gid = ::getegid();
  if (auto uid = imageRunUID(std::move(stop), image)) {
    if (::chown(dir.c_str(), *uid, gid) != 0) {
      log_.warn("chown bind dir", {{"err", osError("chown", dir, errno)}, {"dir", dir}, {"uid", *uid}, {"gid", gid}});
    }
    if (::chmod(dir.c_str(), 02770) != 0) {
      log_.warn("chmod bind dir", {{"err", osError("chmod", dir, errno)}, {"dir", dir}});
    }
    return;
  }
  (void)::chown(dir.c_str(), static_cast<uid_t>(-1), gid);
  if (::chmod(dir.c_str(), 0777) != 0) {
    log_.warn("chmod bind dir", {{"err", osError("chmod", dir, errno)}, {"dir", dir}});
  }
  log_.warn("bind dir left world-writable: image declares a non-numeric USER", {{"image", image}, {"dir", dir}});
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
