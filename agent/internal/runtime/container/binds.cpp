/*
 * Turns an instance's volume list into Docker bind strings and refuses host paths outside that
 * instance's workspace. instanceWorkspace builds the workspace, validateBindSource applies the
 * lexical rule to one source, and resolveBinds runs that rule over each mount the agent did not
 * add itself.
 */
#include "agent/internal/runtime/container/binds.h"

#include <fmt/format.h>

#include "common/cleanpath.h"

namespace tessal::container {

Workspace instanceWorkspace(std::string_view root, std::string_view templateId, std::string_view instanceId) {
  // Cleaning after joining lets ".." ids climb: with root "/srv/agent", ids "t1" and ".." give
  // "/srv/agent", which validateBindSource then refuses as degenerate.
  return {std::string(root), cleanPath(fmt::format("{}/{}/{}", root, templateId, instanceId))};
}

Status validateBindSource(const Workspace& workspace, std::string_view source) {
  if (source.empty()) return fail("volume source is empty");
  // Named volumes return here, before the control-character check, so Docker alone judges their
  // names.
  if (source.front() != '/') return {};
  // The explicit length 3 keeps the NUL in the set; a plain literal would end at the NUL.
  if (source.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail(fmt::format("bind source {} contains control characters", quote(source)));
  }
  const std::string path = cleanPath(workspace.path);
  // This runs before the source is looked at, so even a source inside the path is refused when the
  // workspace is the root itself or lies outside it.
  if (!withinDir(workspace.root, path) || path == cleanPath(workspace.root)) {
    return fail(fmt::format("refusing bind: degenerate instance workspace {}", quote(workspace.path)));
  }
  const std::string cleaned = cleanPath(source);
  if (withinDir(path, cleaned)) return {};
  return fail(fmt::format("bind source {} escapes instance workspace {}", quote(source), quote(path)));
}

Result<ResolvedBinds> resolveBinds(const Workspace& workspace, std::span<const VolumeMount> volumes) {
  ResolvedBinds out;
  for (const auto& volume : volumes) {
    const char* mode = volume.readOnly ? "ro" : "rw";
    if (!volume.agentManaged) {
      if (auto ok = validateBindSource(workspace, volume.source); !ok) return fail(std::move(ok.error()));
      // The source is kept as written, uncleaned, and agent-managed mounts never reach this list.
      if (!volume.readOnly && volume.source.starts_with('/')) out.writableSources.push_back(volume.source);
    }
    out.binds.push_back(fmt::format("{}:{}:{}", volume.source, volume.target, mode));
  }
  return out;
}

}  // namespace tessal::container
