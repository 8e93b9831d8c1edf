#pragma once
// Which host paths a container instance may bind-mount: only its own
// workspace below the agent's data root (/var/lib/tessal/ for the machine's
// agent), so one template cannot reach another's data or the host's files.
// Named volumes are Docker's and pass as they are.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/runtime/container/spec.h"
#include "common/error.h"

namespace tessal::container {

// An instance's workspace and the data root it must lie strictly below.
struct Workspace {
  std::string root;
  std::string path;
};

// The workspace at the cleaned path "<root>/<templateId>/<instanceId>".
Workspace instanceWorkspace(std::string_view root, std::string_view templateId, std::string_view instanceId);

// Accepts a named volume (a source not beginning with "/") or an absolute
// source that lies, after lexical cleaning, at or below the workspace's
// path. Symbolic links are not resolved. Errors: "volume source is empty",
// "bind source %q contains control characters",
// "refusing bind: degenerate instance workspace %q" (a path not strictly
// below the root), "bind source %q escapes instance workspace %q".
[[nodiscard]] Status validateBindSource(const Workspace& workspace, std::string_view source);

struct ResolvedBinds {
  std::vector<std::string> binds;            // "source:target:ro|rw", in volume order
  std::vector<std::string> writableSources;  // absolute read-write sources the driver prepares on disk
};

// Bind strings for the volumes, checking every mount the agent did not add
// itself; the first refused source ends with validateBindSource's error.
[[nodiscard]] Result<ResolvedBinds> resolveBinds(const Workspace& workspace, std::span<const VolumeMount> volumes);

}  // namespace tessal::container
