#pragma once
// Everything the app, the VM and the agent keep for hosting on this machine:
// whether any of it is there, the disk space it takes, and deleting it with
// the agent's host-service LaunchAgents. Blocking: removal waits for
// launchctl. The session, the enrolment, the removal marker, the agent's
// socket and the two folders themselves are never touched here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "Stack/host_services_reader.h"
#include "Core/places.h"

namespace tessal::app {

class LocalHostingData {
 public:
  // Removes one entry, a folder with everything in it; an error leaves the
  // entry counted as not deleted. A seam for tests, which run as root.
  using Remover = std::function<std::error_code(const std::filesystem::path&)>;
  static std::error_code removeEntry(const std::filesystem::path& path);

  LocalHostingData(Places places, HostServicesReader hostServices, Remover remover = removeEntry);
  explicit LocalHostingData(const Places& places);

  // The fourteen entries, in the order they are deleted.
  std::vector<std::filesystem::path> paths() const;
  // The data disk, the agent's "host" folder or its database, or a host
  // service: data of an earlier set-up.
  bool exists() const;
  // Blocks really allocated on the disk (a sparse disk image counts what was
  // written), folders recursively, symbolic links never followed.
  std::int64_t allocatedBytes() const;
  // "launchctl bootout gui/<uid>/<label>" for each listed service, then its
  // property list deleted; failures ignored.
  void removeHostServices() const;
  // The host services, then each entry that exists. Gives the last path
  // components of the entries that could not be removed.
  std::vector<std::string> deleteAll() const;

 private:
  Places places_;
  HostServicesReader hostServices_;
  Remover remover_;
};

}  // namespace tessal::app
