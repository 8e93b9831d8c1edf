#pragma once
// For tests against the shared Docker engine: its socket, and an id of this
// test process that every name it makes carries, so runs never collide and
// each removes only what it made.

#include <unistd.h>

#include <random>
#include <string>

#include <fmt/format.h>

namespace tessal::testing {

inline constexpr const char* kDockerSocket = "/var/run/docker.sock";

inline std::string runId() {
  static const std::string id = [] {
    std::random_device rd;
    return fmt::format("{}{:06x}", ::getpid(), rd() & 0xffffff);
  }();
  return id;
}

}  // namespace tessal::testing
