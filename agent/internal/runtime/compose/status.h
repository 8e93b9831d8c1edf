#pragma once
// State and health of the services of a compose project, as `docker ps`
// prints them.

#include <string>
#include <string_view>
#include <vector>

namespace tessal::compose {

struct ServiceStatus {
  std::string Service;
  std::string Name;
  std::string State;
  std::string Health;  // "healthy", "unhealthy", "starting" or ""
  std::string Image;

  bool operator==(const ServiceStatus&) const = default;
};

// The format `docker ps` is asked for: name|service label|state|status|image.
inline constexpr std::string_view kStatusFormat =
    R"({{.Names}}|{{.Label "com.docker.compose.service"}}|{{.State}}|{{.Status}}|{{.Image}})";

// One entry per line of that format; lines with fewer than five parts are
// skipped. Sorted by Service.
std::vector<ServiceStatus> parseStatus(std::string_view output);

}  // namespace tessal::compose
