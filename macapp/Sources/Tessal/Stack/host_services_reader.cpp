/*
 * Lists the installed host services and which of them run. list() collects labels from
 * LaunchAgents file names with the prefix and ".plist" suffix; only when there is at least one
 * does it run "launchctl list" once, then sorts and marks each label found running. A missing
 * folder, a launchctl that cannot start or non-UTF-8 output yield fewer entries or none running,
 * never an error.
 */
#include "Stack/host_services_reader.h"

#include <algorithm>

#include "Platform/launchctl_program.h"
#include "common/process.h"
#include "common/utf8.h"

namespace tessal::app {

namespace {

constexpr std::string_view kPlistSuffix = ".plist";

// Views into text, so text must outlive them; "a\t\tb\t" splits into "a" and "b".
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    auto at = text.find(separator);
    auto part = text.substr(0, at);
    if (!part.empty()) parts.push_back(part);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

}  // namespace

HostServicesReader::HostServicesReader(std::filesystem::path launchAgentsFolder, std::filesystem::path launchctl)
    : folder_(std::move(launchAgentsFolder)), launchctl_(std::move(launchctl)) {}

HostServicesReader HostServicesReader::forPlaces(const Places& places) {
  return HostServicesReader(places.launchAgentsFolder(), launchctlProgram(places));
}

std::vector<HostService> HostServicesReader::list() const {
  std::vector<std::string> labels;
  std::error_code ec;
  // The error_code form means a missing folder sets ec and the loop never runs, giving an empty
  // list instead of an exception.
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Both checks are case-sensitive; "tessalapp.hostsvc..plist" passes and gives label
    // "tessalapp.hostsvc." with an empty instance id.
    if (name.starts_with(kHostServicePrefix) && name.ends_with(kPlistSuffix)) {
      labels.push_back(name.substr(0, name.size() - kPlistSuffix.size()));
    }
  }
  // Returning here skips starting launchctl at all.
  if (labels.empty()) return {};
  const auto running = runningLabels();
  // std::string compares bytes, which for UTF-8 is code-point order.
  std::sort(labels.begin(), labels.end());
  std::vector<HostService> services;
  services.reserve(labels.size());
  for (auto& label : labels) {
    bool isRunning = running.contains(label);
    std::string instanceId = label.substr(kHostServicePrefix.size());
    services.push_back({std::move(label), std::move(instanceId), isRunning});
  }
  return services;
}

std::set<std::string> HostServicesReader::runningLabels() const {
  // runProcess reads the whole output before it reaps the child.
  auto listed = runProcess({launchctl_.string(), "list"}, {});
  if (!listed) return {};
  return parseRunningLabels(listed->output);
}

std::set<std::string> HostServicesReader::parseRunningLabels(std::string_view output) {
  if (!utf8::valid(output)) return {};
  std::set<std::string> running;
  for (auto line : splitDroppingEmpty(output, '\n')) {
    auto fields = splitDroppingEmpty(line, '\t');
    // Lines with fewer than three non-empty fields are skipped; the "PID\tStatus\tLabel" header
    // has three but its label lacks the prefix.
    if (fields.size() < 3) continue;
    const auto pid = fields.front();
    const auto label = fields.back();
    // The first field is the pid and the last the label; fields between them are ignored.
    if (label.starts_with(kHostServicePrefix) && pid != "-" && pid != "0") running.emplace(label);
  }
  return running;
}

}  // namespace tessal::app
