#pragma once
// The hosts from which host-service programs may be downloaded. The list is
// a setting: TESSAL_ALLOWED_DOWNLOAD_HOSTS, when set and not empty, replaces
// the defaults with its comma-separated entries (white space around an entry
// is dropped, as are empty entries). A host is compared exactly, with its
// port when the URL names one, e.g. "127.0.0.1:8443".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessal::system {

using DownloadHosts = std::vector<std::string>;

inline constexpr std::string_view kDownloadHostsVariable = "TESSAL_ALLOWED_DOWNLOAD_HOSTS";

// ollama.com, github.com and the two hosts GitHub serves release files from.
DownloadHosts defaultDownloadHosts();

// The list for a value of the variable (nullopt: unset).
DownloadHosts downloadHostsFrom(std::optional<std::string_view> variable);

// The list for this process's environment.
DownloadHosts downloadHostsFromEnvironment();

}  // namespace tessal::system
