#pragma once
// For tests: an engine on a unix socket with no containers that answers
// what the load sampler asks (/info naming its data root, the container
// list, /system/df), so a state's storage figures come from the sampler as
// in the app. The test says where the data root's filesystem is
// (MacFactSources::volume) and may take the engine away (`answering`).

#include <atomic>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/volume_space.h"
#include "tests/support/app/app_state_fixture.h"
#include "tests/support/app/scripted_unix_server.h"

namespace tessal::app::testing {

class ScriptedEngine {
 public:
  // appsUsed: what /system/df reports as the engine's own use.
  ScriptedEngine(const std::filesystem::path& socket, std::string dataRoot, int64_t appsUsed)
      : dataRoot_(std::move(dataRoot)), appsUsed_(appsUsed), server_(socket.string(), [this](const std::string& path) {
          return reply(path);
        }) {}

  const std::string& socketPath() const { return server_.path(); }
  const std::string& dataRoot() const { return dataRoot_; }
  // False: every request fails (an engine that went away).
  std::atomic<bool> answering = true;

 private:
  std::string reply(const std::string& path) const {
    using nlohmann::json;
    if (!answering) return "HTTP/1.0 500 X\r\nContent-Type: application/json\r\n\r\n{\"message\":\"down\"}";
    json body = json{{"message", "no such path"}};
    int status = 404;
    if (path == "/info") {
      body = json{{"MemTotal", int64_t{16} << 30}, {"NCPU", 8}, {"DockerRootDir", dataRoot_}}, status = 200;
    } else if (path == "/containers/json?all=1") {
      body = json::array(), status = 200;
    } else if (path == "/system/df") {
      body = json{{"LayersSize", appsUsed_}}, status = 200;
    }
    return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n\r\n" + body.dump();
  }

  const std::string dataRoot_;
  const int64_t appsUsed_;
  ScriptedUnixServer server_;  // last: answers only once the rest is set
};

// Before f.make(): the state's sampler asks `engine`, whose data root lies
// on a filesystem of `space`; no other path has one.
inline void useEngine(AppStateFixture& f, const ScriptedEngine& engine, VolumeSpace space) {
  f.engineSocket = engine.socketPath();
  f.facts.volume = [root = std::filesystem::path(engine.dataRoot()), space](const std::filesystem::path& path) {
    return path == root ? std::optional(space) : std::nullopt;
  };
}

}  // namespace tessal::app::testing
