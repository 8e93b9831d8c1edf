/*
 * Turns `docker ps` output printed in kStatusFormat into one ServiceStatus per usable line, and
 * sorts the result by service. Each line is split at its bars into name, service, state, status
 * and image. The status text is reduced to a health word.
 */
#include "agent/internal/runtime/compose/status.h"

#include <algorithm>

#include "common/lines.h"
#include "common/trim_space.h"

namespace tessal::compose {
namespace {

// Reads health from docker's status text by substring. A status with no marker, such as "Exited
// (0) 1 hour ago", gives "".
std::string healthOf(std::string_view status) {
  if (status.find("(healthy)") != std::string_view::npos) return "healthy";
  if (status.find("(unhealthy)") != std::string_view::npos) return "unhealthy";
  if (status.find("health: starting") != std::string_view::npos) return "starting";
  return "";
}

}  // namespace

std::vector<ServiceStatus> parseStatus(std::string_view output) {
  std::vector<ServiceStatus> out;
  Lines lines(trimSpace(output));
  for (std::string_view line; lines.next(line);) {
    if (line.empty()) continue;
    // At most five parts: an image name never holds "|", a status might.
    std::vector<std::string_view> parts;
    // Splits at no more than four bars, so the fifth part keeps any later "|": "a|b|c|d|x|y" gives
    // the image "x|y".
    while (parts.size() < 4) {
      size_t bar = line.find('|');
      if (bar == std::string_view::npos) break;
      parts.push_back(line.substr(0, bar));
      line.remove_prefix(bar + 1);
    }
    parts.push_back(line);
    // A line with fewer than four bars, such as "broken|line", is skipped.
    if (parts.size() < 5) continue;
    out.push_back({.Service = std::string(parts[1]),
                   .Name = std::string(parts[0]),
                   .State = std::string(parts[2]),
                   .Health = healthOf(parts[3]),
                   .Image = std::string(parts[4])});
  }
  // The sort is stable, so containers of one service keep docker's order among themselves.
  std::ranges::stable_sort(out, {}, &ServiceStatus::Service);
  return out;
}

}  // namespace tessal::compose
