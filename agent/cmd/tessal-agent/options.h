#pragma once
// The daemon's command line.

#include <chrono>
#include <string>
#include <vector>

namespace tessal::agent {

struct Options {
  std::string config;       // empty: config::DefaultPath()
  std::string logLevel;
  std::string dockerSocket;
  std::chrono::nanoseconds reconcileInterval{};
  bool once = false;
  std::string wireguardIP;
  std::string hostGateway;
};

// Outcome of reading the command line: the options, or the exit status when
// the process should end at once (0 after -h, 2 after an error; the usage
// and the parser's error are already on standard error).
struct ParsedOptions {
  Options options;
  int exitStatus = -1;  // -1: go on
};

// Parses the arguments after the program name. The environment fallbacks
// TESSAL_LOG_LEVEL, DOCKER_HOST_SOCKET and TESSAL_HOST_GATEWAY, read here,
// become the defaults of their flags when set and not empty.
ParsedOptions parseOptions(const std::string& program, const std::vector<std::string>& args);

}  // namespace tessal::agent
