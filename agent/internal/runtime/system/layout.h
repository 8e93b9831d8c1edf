#pragma once
// Where the host services of this user live: downloaded programs and default
// data folders under a base folder, the LaunchAgent property lists, and the
// services' output files. Each folder is computed here once; the desktop
// application uses the same defaults.

#include <string>
#include <string_view>

namespace tessal::system {

inline constexpr std::string_view kLabelPrefix = "tessalapp.hostsvc.";

struct Layout {
  std::string binDir;    // "<base>/bin"
  std::string dataDir;   // "<base>/data"
  std::string agentDir;  // the property lists
  std::string logDir;    // the output files

  // From HOME (relative paths when unset): base "<home>/Library/Application
  // Support/tessal/host", agentDir "<home>/Library/LaunchAgents", logDir
  // "<home>/Library/Logs/tessal"; TESSAL_HOST_BASE_DIR,
  // TESSAL_LAUNCHAGENTS_DIR and TESSAL_HOST_LOG_DIR replace them when set
  // and not empty.
  static Layout fromEnvironment();
  static Layout under(std::string_view base, std::string agentDir, std::string logDir);

  std::string plistPath(std::string_view label) const;
  std::string stdoutPath(std::string_view label) const;
  std::string stderrPath(std::string_view label) const;
  std::string defaultDataDir(std::string_view label) const;
};

// "tessalapp.hostsvc." and the instance id with every character other than
// an ASCII letter, digit, ".", "_" and "-" replaced by "-".
std::string serviceLabel(std::string_view instanceId);

}  // namespace tessal::system
