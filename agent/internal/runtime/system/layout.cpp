/*
 * Builds the folder layout either from a base folder or from HOME plus three override variables.
 * It maps a label to its property list, output files and data folder by plain string joins, and
 * turns instance ids into launchd labels.
 */
#include "agent/internal/runtime/system/layout.h"

#include <cstdlib>

namespace tessal::system {
namespace {

// A variable set to the empty string falls back like an unset one.
std::string setting(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::move(fallback);
}

}  // namespace

// For example, under("/b", "/agents", "/logs") gives binDir "/b/bin" and dataDir "/b/data".
Layout Layout::under(std::string_view base, std::string agentDir, std::string logDir) {
  return {std::string(base) + "/bin", std::string(base) + "/data", std::move(agentDir), std::move(logDir)};
}

Layout Layout::fromEnvironment() {
  const char* homeValue = std::getenv("HOME");
  // Without a home folder the paths are relative to the working folder.
  const std::string home = homeValue != nullptr ? std::string(homeValue) : "";
  // With an empty HOME, "Library/LaunchAgents" stays relative rather than becoming
  // "/Library/LaunchAgents".
  auto inHome = [&home](std::string_view rest) { return home.empty() ? std::string(rest) : home + "/" + std::string(rest); };
  return under(setting("TESSAL_HOST_BASE_DIR", inHome("Library/Application Support/tessal/host")),
               setting("TESSAL_LAUNCHAGENTS_DIR", inHome("Library/LaunchAgents")),
               setting("TESSAL_HOST_LOG_DIR", inHome("Library/Logs/tessal")));
}

std::string Layout::plistPath(std::string_view label) const { return agentDir + "/" + std::string(label) + ".plist"; }
std::string Layout::stdoutPath(std::string_view label) const { return logDir + "/" + std::string(label) + ".out.log"; }
std::string Layout::stderrPath(std::string_view label) const { return logDir + "/" + std::string(label) + ".err.log"; }
std::string Layout::defaultDataDir(std::string_view label) const { return dataDir + "/" + std::string(label); }

// The test is byte by byte on ASCII ranges, so a multi-byte character gives one hyphen per byte.
// Different ids can share a label, e.g. "a/b" and "a-b" both give "tessalapp.hostsvc.a-b".
std::string serviceLabel(std::string_view instanceId) {
  std::string label(kLabelPrefix);
  for (char c : instanceId) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    label += keep ? c : '-';
  }
  return label;
}

}  // namespace tessal::system
