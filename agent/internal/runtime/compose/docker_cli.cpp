#include "agent/internal/runtime/compose/docker_cli.h"

#include "agent/internal/runtime/compose/docker_host.h"
#include "common/process.h"

namespace tessal::compose {

const std::string& DockerCLI::bin() const {
  static const std::string kDefault = "docker";
  return Bin.empty() ? kDefault : Bin;
}

std::vector<std::pair<std::string, std::string>> DockerCLI::env() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!Host.empty()) out.emplace_back("DOCKER_HOST", Host);
  if (!ConfigDir.empty()) out.emplace_back("DOCKER_CONFIG", ConfigDir);
  return out;
}

CommandResult DockerCLI::run(std::stop_token stop, const std::vector<std::string>& args, Capture capture,
                             std::chrono::milliseconds deadline) const {
  // The tool gets the host that was checked, never one it would pick itself.
  auto host = checkedDockerHost(Host);
  if (!host) return {.output = "", .status = fail(std::move(host.error()))};
  DockerCLI checked = *this;
  checked.Host = std::move(*host);
  std::vector<std::string> argv{bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = runProcess(
      argv, ProcessOptions{.timeout = deadline, .env = checked.env(), .combineOutput = capture == Capture::Combined},
      stop);
  if (!ran) return {.output = "", .status = fail(ran.error())};
  return {.output = std::move(ran->output), .status = ran->exitStatus()};
}

}  // namespace tessal::compose
