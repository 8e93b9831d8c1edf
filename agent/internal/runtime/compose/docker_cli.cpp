/*
 * Runs the docker tool as a child process in two ways. run gives it the agent's environment plus
 * the Host and ConfigDir overrides of env(). compose gives it composeEnvironment alone and turns a
 * deadline kill into its own error. Both first resolve and check the Docker host through
 * checkedDockerHost and return that error, with empty output, without starting anything when the
 * check fails. composeEnvironmentHolds partly derives its answer from composeEnvironment itself,
 * so the names it reports follow whatever that function hands compose.
 */
#include "agent/internal/runtime/compose/docker_cli.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <fmt/format.h>

#include "agent/internal/runtime/compose/docker_host.h"
#include "common/ascii_lower.h"
#include "common/process.h"

namespace tessal::compose {
namespace {

// An unset variable and one set to the empty string both yield `fallback`; an empty HOME therefore
// counts as no home at all.
std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// A process that could not be started yields empty output and the start error; one that ran yields
// its output and its exit status.
CommandResult runTool(std::stop_token stop, std::vector<std::string> argv, ProcessOptions options) {
  auto ran = runProcess(argv, options, stop);
  if (!ran) return {.output = "", .status = fail(ran.error())};
  return {.output = std::move(ran->output), .status = ran->exitStatus()};
}

}  // namespace

Environment composeEnvironment(std::string_view host, std::string_view configDir) {
  const std::string home = envOr("HOME", "");
  Environment out{
      {"DOCKER_HOST", std::string(host)},
      {"PATH", envOr("PATH", "/usr/local/bin:/usr/bin:/bin")},
  };
  // Order of precedence: the explicit `configDir`, then the agent's DOCKER_CONFIG, then
  // "$HOME/.docker". With none of them available, DOCKER_CONFIG is left out of the environment
  // entirely.
  std::string config = !configDir.empty() ? std::string(configDir) : envOr("DOCKER_CONFIG", "");
  if (config.empty() && !home.empty()) config = home + "/.docker";
  if (!config.empty()) out.emplace_back("DOCKER_CONFIG", std::move(config));
  return out;
}

bool composeEnvironmentHolds(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"docker_", "compose_", "otel_"};
  static constexpr std::string_view kAddedOnTheWay[] = {"pwd", "oldpwd", "shlvl", "_", "lc_ctype"};
  // Matching is done on the ASCII-lowered name, so "Docker_Host" matches the "docker_" prefix and
  // "PATH" matches the entry "PATH".
  const std::string folded = asciiLower(name);
  if (std::ranges::any_of(kPrefixes, [&](std::string_view prefix) { return folded.starts_with(prefix); })) return true;
  if (std::ranges::find(kAddedOnTheWay, folded) != std::end(kAddedOnTheWay)) return true;
  // Whatever composeEnvironment comes to hand it, whatever the values.
  return std::ranges::any_of(composeEnvironment("unix:///", "/"),
                             [&](const auto& variable) { return asciiLower(variable.first) == folded; });
}

// A function-local static, so the returned reference stays valid when Bin is empty.
const std::string& DockerCLI::bin() const {
  static const std::string kDefault = "docker";
  return Bin.empty() ? kDefault : Bin;
}

Environment DockerCLI::env() const {
  Environment out;
  if (!Host.empty()) out.emplace_back("DOCKER_HOST", Host);
  if (!ConfigDir.empty()) out.emplace_back("DOCKER_CONFIG", ConfigDir);
  return out;
}

CommandResult DockerCLI::run(std::stop_token stop, const std::vector<std::string>& args, Capture capture,
                             std::chrono::milliseconds deadline) const {
  // The tool gets the host that was checked, never one it would pick itself.
  auto host = checkedDockerHost(Host);
  if (!host) return {.output = "", .status = fail(std::move(host.error()))};
  // A copy carrying the resolved host, so env() always sets DOCKER_HOST explicitly. An empty Host
  // that resolved from the agent's DOCKER_HOST or to kDefaultDockerHost reaches the tool as that
  // value.
  DockerCLI checked = *this;
  checked.Host = std::move(*host);
  std::vector<std::string> argv{bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(stop, std::move(argv),
                 ProcessOptions{.timeout = deadline, .env = checked.env(), .combineOutput = capture == Capture::Combined});
}

CommandResult DockerCLI::compose(std::stop_token stop, const std::vector<std::string>& args, Capture capture) const {
  auto host = checkedDockerHost(Host);
  if (!host) return {.output = "", .status = fail(std::move(host.error()))};
  std::vector<std::string> argv{bin(), "compose"};
  argv.insert(argv.end(), args.begin(), args.end());
  // With inheritEnv false, the list from composeEnvironment is the child's whole environment.
  auto ran = runProcess(argv,
                        ProcessOptions{.timeout = ComposeDeadline,
                                       .env = composeEnvironment(*host, ConfigDir),
                                       .inheritEnv = false,
                                       .combineOutput = capture == Capture::Combined},
                        stop);
  if (!ran) return {.output = "", .status = fail(ran.error())};
  // Killed, and not by a stop request: the deadline ended it.
  if (ran->signal == SIGKILL && !stop.stop_requested()) {
    // The output is kept so the caller still sees what compose printed. The deadline is shown in
    // whole seconds: the default 10 minutes reads "600s".
    return {.output = std::move(ran->output),
            .status = fail(fmt::format("docker compose ran past its deadline of {}s",
                                       std::chrono::duration_cast<std::chrono::seconds>(ComposeDeadline).count()))};
  }
  // This also covers a kill caused by the stop token, which reports as the plain exit status.
  return {.output = std::move(ran->output), .status = ran->exitStatus()};
}

}  // namespace tessal::compose
