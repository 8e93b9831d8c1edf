/*
 * Builds the list of download hosts: the fixed defaults, or the comma-separated entries of the
 * variable when it is set and not empty.
 */
#include "agent/internal/runtime/system/download_hosts.h"

#include <cstdlib>

namespace tessal::system {

DownloadHosts defaultDownloadHosts() {
  return {"ollama.com", "github.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com"};
}

// For example, " a.com , ,b.com" gives {"a.com", "b.com"}: the middle entry is all blanks and is
// skipped.
DownloadHosts downloadHostsFrom(std::optional<std::string_view> variable) {
  // Only an unset or empty value gives the defaults; a value of nothing but commas and blanks,
  // such as " , ", gives an empty list.
  if (!variable || variable->empty()) return defaultDownloadHosts();
  DownloadHosts hosts;
  std::string_view rest = *variable;
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    // Only spaces and tabs are trimmed; an entry made of nothing else is skipped.
    const size_t first = entry.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
      hosts.emplace_back(entry);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return hosts;
}

DownloadHosts downloadHostsFromEnvironment() {
  const char* value = std::getenv(std::string(kDownloadHostsVariable).c_str());
  if (value == nullptr) return downloadHostsFrom(std::nullopt);
  return downloadHostsFrom(std::string_view(value));
}

}  // namespace tessal::system
