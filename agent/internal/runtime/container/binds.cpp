#include "agent/internal/runtime/container/binds.h"

#include <fmt/format.h>

#include "common/cleanpath.h"

namespace tessal::container {
namespace {

constexpr std::string_view kWorkspaceRoot = "/var/lib/tessal";

}  // namespace

std::string instanceWorkspace(std::string_view templateId, std::string_view instanceId) {
  return cleanPath(fmt::format("{}/{}/{}", kWorkspaceRoot, templateId, instanceId));
}

Status validateBindSource(std::string_view workspace, std::string_view source) {
  if (source.empty()) return fail("volume source is empty");
  if (source.front() != '/') return {};
  if (source.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail(fmt::format("bind source {} contains control characters", quote(source)));
  }
  const std::string root = cleanPath(workspace);
  if (!(root + "/").starts_with(fmt::format("{}/", kWorkspaceRoot)) || root == kWorkspaceRoot) {
    return fail(fmt::format("refusing bind: degenerate instance workspace {}", quote(workspace)));
  }
  const std::string cleaned = cleanPath(source);
  if (withinDir(root, cleaned)) return {};
  return fail(fmt::format("bind source {} escapes instance workspace {}", quote(source), quote(root)));
}

Result<ResolvedBinds> resolveBinds(std::string_view workspace, std::span<const VolumeMount> volumes) {
  ResolvedBinds out;
  for (const auto& volume : volumes) {
    const char* mode = volume.readOnly ? "ro" : "rw";
    if (!volume.agentManaged) {
      if (auto ok = validateBindSource(workspace, volume.source); !ok) return fail(std::move(ok.error()));
      if (!volume.readOnly && volume.source.starts_with('/')) out.writableSources.push_back(volume.source);
    }
    out.binds.push_back(fmt::format("{}:{}:{}", volume.source, volume.target, mode));
  }
  return out;
}

}  // namespace tessal::container
