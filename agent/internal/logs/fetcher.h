#pragma once
// Reading the recent log output of an instance's container through the
// docker command-line tool: the container is found among the compose
// project "tessal-<instance id>" (by service when one is asked for), else as
// the single container of that name. Used by the cloud's log requests and by
// the local API's logs route.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/compose/docker_cli.h"
#include "common/error.h"

namespace tessal::logs {

// Kind of "no container found for instance %q service %q".
inline constexpr Sentinel ErrNoContainer{"no container found"};

// The most lines a request may ask for.
inline constexpr int kMaxTail = 5000;

// Not empty, at most 200 bytes of A-Z, a-z, 0-9, ".", "_" and "-".
bool ValidName(std::string_view name);

struct Data {
  std::string container;
  std::string service;  // the service asked for, or ""
  int tail = 0;
  std::string logs;  // standard output and error of "docker logs"
  std::vector<std::string> services;

  // {"container", "logs", "service", "services", "tail"}.
  nlohmann::json toJSON() const;
};

class Fetcher {
 public:
  // `docker` says which Docker host and configuration folder the commands
  // address; its Bin is "docker" from the search path unless a test names
  // another program.
  explicit Fetcher(compose::DockerCLI docker = {}) : docker_(std::move(docker)) {}

  // Runs the commands within `deadline` (each killed when it passes or stop
  // is requested). The services list is read only when `readServices`.
  // Errors: "docker ps: <cause>", "docker logs: <cause>" and ErrNoContainer.
  [[nodiscard]] Result<Data> Fetch(std::stop_token stop, std::chrono::milliseconds deadline,
                                   std::string_view instanceId, std::string_view service, int tail,
                                   bool readServices) const;

 private:
  compose::DockerCLI docker_;
};

}  // namespace tessal::logs
