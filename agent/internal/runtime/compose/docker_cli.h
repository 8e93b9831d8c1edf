#pragma once
// How the agent runs the docker command-line tool: which program, and which
// Docker host and configuration folder it is pointed at. Each command is a
// child process bound to the caller's stop token (killed when it is
// requested) and, where a caller sets one, to a deadline. Before each
// command its Docker host is checked (docker_host.h) and set explicitly.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessal::compose {

// A command with no deadline of its own: only the stop token ends it early.
inline constexpr std::chrono::milliseconds kNoDeadline = std::chrono::hours(24 * 365);

// How long one compose run may take before it is killed. The driver runs
// compose on the reconciler's one apply worker: a run that never ends (a
// dependency that never turns healthy, a pull that stalls, a file compose
// takes minutes to read) would hold every other instance back. "up" pulls
// what the pre-pull left, so the bound leaves room for large images.
inline constexpr std::chrono::milliseconds kComposeDeadline = std::chrono::minutes(10);

// What a command printed, and how it ended.
struct CommandResult {
  std::string output;
  // Start failures in Go's wording (`exec: "docker": executable file not
  // found in $PATH`); otherwise "exit status <n>" or "signal: killed".
  Status status;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// The whole environment of a compose command. compose fills in the "$"
// variables of a compose file from its environment, so it gets only what the
// docker tool needs, never the agent's own: DOCKER_HOST (`host`, always set,
// so an env file cannot point compose elsewhere), DOCKER_CONFIG (`configDir`, else the
// agent's DOCKER_CONFIG, else "$HOME/.docker", where the tool looks for its
// plugins by default) and PATH (the agent's, else the system's default).
Environment composeEnvironment(std::string_view host, std::string_view configDir);

// Whether compose's own environment holds `name` (in any letter case), so
// that compose would give a body's "$name", a bare "name" of a service's
// environment or the env file's "name" its own value: a name
// composeEnvironment hands it; any DOCKER_* or COMPOSE_* (its settings, and
// the docker tool's DOCKER_CLI_PLUGIN_* for its plugins); OTEL_*, which the
// docker tool adds; PWD, OLDPWD, SHLVL and "_", which a shell adds on the way
// (the compose plugin may be a shell script); LC_CTYPE, which Python sets for
// docker-compose 1.29 itself.
bool composeEnvironmentHolds(std::string_view name);

struct DockerCLI {
  std::string Bin;        // the tool; "docker" from the search path when empty
  std::string Host;       // DOCKER_HOST for the tool, when not empty
  std::string ConfigDir;  // DOCKER_CONFIG for the tool, when not empty
  std::chrono::milliseconds ComposeDeadline = kComposeDeadline;  // for each compose run

  enum class Capture { Stdout, Combined };

  const std::string& bin() const;
  // Added to the agent's own environment, overriding variables of the same
  // names; empty when neither Host nor ConfigDir is set.
  Environment env() const;

  // A plain docker command, with the agent's environment and env().
  CommandResult run(std::stop_token stop, const std::vector<std::string>& args, Capture capture,
                    std::chrono::milliseconds deadline = kNoDeadline) const;
  // "docker compose args...", with composeEnvironment(checked host, ConfigDir)
  // alone, killed after ComposeDeadline: "docker compose ran past its
  // deadline of 600s" then.
  CommandResult compose(std::stop_token stop, const std::vector<std::string>& args, Capture capture) const;
};

}  // namespace tessal::compose
