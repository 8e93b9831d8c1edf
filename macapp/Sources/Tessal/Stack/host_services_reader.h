#pragma once
// The agent's host services as the app sees them: the property lists named
// "tessalapp.hostsvc.<id>.plist" in the LaunchAgents folder are the
// installed services; the job list of "launchctl list" tells which of them
// run. Blocking (it may run launchctl and wait for it): call it off the main
// thread where a view waits on it. It never fails; a problem gives fewer
// entries or none running.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Core/places.h"

namespace tessal::app {

inline constexpr std::string_view kHostServicePrefix = "tessalapp.hostsvc.";

struct HostService {
  std::string label;       // the file name without ".plist"
  std::string instanceId;  // the label without the prefix
  bool running = false;
  bool operator==(const HostService&) const = default;
};

class HostServicesReader {
 public:
  HostServicesReader(std::filesystem::path launchAgentsFolder, std::filesystem::path launchctl);
  // The places' LaunchAgents folder and the shared launchctl choice.
  static HostServicesReader forPlaces(const Places& places);

  // Sorted by label in byte order. launchctl runs only when at least one
  // property list is there.
  std::vector<HostService> list() const;
  // Labels of host-service jobs that launchd reports with a process.
  std::set<std::string> runningLabels() const;
  // The same from the text of "launchctl list": tab-separated lines of
  // process id, last exit status and label; "-" or "0" as process id means
  // not running. Output that is not UTF-8 gives no label.
  static std::set<std::string> parseRunningLabels(std::string_view output);

  const std::filesystem::path& launchAgentsFolder() const { return folder_; }
  const std::filesystem::path& launchctl() const { return launchctl_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path launchctl_;
};

}  // namespace tessal::app
