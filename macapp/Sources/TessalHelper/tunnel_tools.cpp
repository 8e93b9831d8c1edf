#include "macapp/Sources/TessalHelper/tunnel_tools.h"

#include <filesystem>

namespace tessal::helper {

TunnelTools defaultTunnelTools() {
  TunnelTools tools;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without our own path, a relative "tunseal" would be searched in PATH:
  // an absolute path that cannot exist fails the launch instead.
  tools.tunseal = ec ? "/nonexistent/tunseal" : (self.parent_path() / "tunseal").string();
  return tools;
}

}  // namespace tessal::helper
