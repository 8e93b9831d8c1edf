/*
 * Builds the daemon's flag set over one Options value, taking three defaults from the environment,
 * and turns a parse failure into the exit status the caller returns at once.
 */
#include "agent/cmd/tessal-agent/options.h"

#include <cstdlib>

#include "common/flags.h"

namespace tessal::agent {

namespace {

// An unset or empty variable both give the fallback: with TESSAL_LOG_LEVEL set to "", the log
// level default stays "info".
std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

}  // namespace

ParsedOptions parseOptions(const std::string& program, const std::vector<std::string>& args) {
  using namespace std::chrono_literals;
  ParsedOptions parsed;
  Options& o = parsed.options;
  flags::FlagSet fs(program);
  fs.stringVar(o.config, "config", "", "path to agent.yml (default: /etc/tessal/agent.yml)");
  // The environment only supplies the default, so a --log-level given on the command line still
  // wins over TESSAL_LOG_LEVEL.
  fs.stringVar(o.logLevel, "log-level", envOr("TESSAL_LOG_LEVEL", "info"), "debug|info|warn|error");
  fs.stringVar(o.dockerSocket, "docker-socket", envOr("DOCKER_HOST_SOCKET", "/var/run/docker.sock"),
               "path to docker.sock");
  fs.durationVar(o.reconcileInterval, "reconcile-interval", 30s, "reconcile loop period");
  fs.boolVar(o.once, "once", false, "run a single reconcile pass and exit (useful for tests)");
  fs.stringVar(o.wireguardIP, "wireguard-ip", "", "override the tessal WG IP reported in telemetry (macOS)");
  fs.stringVar(o.hostGateway, "host-gateway", envOr("TESSAL_HOST_GATEWAY", ""),
               "VZ gateway IP that VM containers use to reach the macOS host; resolves ${host.gateway} "
               "(macOS host-services)");
  if (auto st = fs.parse(args); !st) parsed.exitStatus = is(st.error(), flags::ErrHelp) ? 0 : 2;
  return parsed;
}

}  // namespace tessal::agent
