#pragma once
// For tests: a root helper that answers every request with the reply it
// was given (the line's bytes as they are) and keeps the request lines it
// got. Tests that send "tunnelStart" use it (through TESSAL_HELPER_SOCKET):
// a real helper would change the machine's addresses and routes.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "macapp/Sources/HelperKit/unix_socket_server.h"

namespace tessal::app::testing {

// What a helper answers to "tunnelStart" once the tunnel is up.
inline constexpr const char* kTunnelUpReply = R"({"id":"x","ok":true,"tunnel":{"up":true,"interface":"tessal0"}})";

class ScriptedHelper {
 public:
  explicit ScriptedHelper(std::string path) : server_(std::move(path)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      (void)server_.run(0600, [this](const std::string& request, const auto&) {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        return reply_;
      }, stop);
    });
  }
  void reply(std::string line) {
    std::lock_guard lock(mu_);
    reply_ = std::move(line);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  helperkit::UnixSocketServer server_;
  std::mutex mu_;
  std::string reply_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

}  // namespace tessal::app::testing
