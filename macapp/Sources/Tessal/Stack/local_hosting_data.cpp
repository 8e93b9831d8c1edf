/*
 * Finds, measures and deletes what hosting leaves on this machine. paths gives one fixed list that
 * allocatedBytes sums and deleteAll works through in order; exists looks only at three marker
 * entries and the listed host services. deleteAll boots out the host services first, then removes
 * each entry that is present through remover_ and gives back the names of those that failed.
 */
#include "Stack/local_hosting_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/process.h"

namespace tessal::app {

namespace {

namespace fs = std::filesystem;

// symlink_status: a dangling link counts as present, so it is still removed; an unreadable path
// counts as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The item itself, never what a link points to; unreadable: 0.
std::int64_t allocatedOf(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
}

// A non-folder counts its own blocks; a folder counts the blocks of everything under it but not of
// the folders themselves. An iteration error stops the walk and keeps what was summed so far.
std::int64_t allocated(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return 0;
  if (!fs::is_directory(status)) return allocatedOf(path);
  std::int64_t total = 0;
  // The iterator does not descend into linked folders by default.
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // An entry whose type cannot be read is counted through lstat, which gives 0 when that fails
    // too.
    if (it->symlink_status(typeError).type() != fs::file_type::directory) total += allocatedOf(it->path());
  }
  return total;
}

}  // namespace

std::error_code LocalHostingData::removeEntry(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  // An empty error code reads as false, so the remover reports success; a path that does not exist
  // is no error to remove_all.
  return ec;
}

LocalHostingData::LocalHostingData(Places places, HostServicesReader hostServices, Remover remover)
    : places_(std::move(places)), hostServices_(std::move(hostServices)), remover_(std::move(remover)) {}

LocalHostingData::LocalHostingData(const Places& places)
    : LocalHostingData(places, HostServicesReader::forPlaces(places)) {}

std::vector<fs::path> LocalHostingData::paths() const {
  const auto app = places_.appFolder();
  const auto agent = places_.agentDataFolder();
  return {
      app / "docker-data.img",  // the VM's data disk
      app / "agent.yml",
      app / "agent.log",
      app / "vm.log",
      app / "logs",
      agent / "agent.db",
      agent / "agent.db-wal",
      agent / "agent.db-shm",
      agent / "audit.log",
      agent / "caddy",
      agent / "compose",
      agent / "host",
      agent / "user-keys.d",
      places_.logsFolder(),  // the host services' output
  };
}

bool LocalHostingData::exists() const {
  const auto agent = places_.agentDataFolder();
  for (const auto& path : {places_.appFolder() / "docker-data.img", agent / "host", agent / "agent.db"}) {
    if (present(path)) return true;
  }
  return !hostServices_.list().empty();
}

std::int64_t LocalHostingData::allocatedBytes() const {
  std::int64_t total = 0;
  for (const auto& path : paths()) total += allocated(path);
  return total;
}

void LocalHostingData::removeHostServices() const {
  // For uid 501 each target reads "gui/501/<label>".
  const std::string domain = "gui/" + std::to_string(::getuid()) + "/";
  for (const auto& service : hostServices_.list()) {
    (void)runProcess({hostServices_.launchctl().string(), "bootout", domain + service.label}, {});
    std::error_code ec;
    fs::remove(hostServices_.launchAgentsFolder() / (service.label + ".plist"), ec);
  }
}

std::vector<std::string> LocalHostingData::deleteAll() const {
  removeHostServices();
  std::vector<std::string> failed;
  for (const auto& path : paths()) {
    // A nonzero error code from remover_ means the entry stayed; only its last component is kept,
    // such as "agent.db" or the name of the logs folder.
    if (present(path) && remover_(path)) failed.push_back(path.filename().string());
  }
  return failed;
}

}  // namespace tessal::app
