#pragma once
// The fake cloud of tests/cloud as a test fixture: a node process on
// 127.0.0.1 (port 0) driven through its control socket, and throwaway TLS
// certificates for it. Header-only, for any integration test that needs the
// cloud's REST endpoints or its websocket.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/program_runner.h"
#include "tests/support/test_certificates.h"
#include "common/json.h"
#include "common/unixhttp.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/source_dir.h"

namespace tessal::testing {

inline std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return name;
}

class FakeCloud {
 public:
  // extraArgs: e.g. {"--tls-cert", cert, "--tls-key", key}.
  explicit FakeCloud(std::vector<std::string> extraArgs = {}) {
    const std::string dir = sourceDir() + "/tests/cloud";
    if (!std::filesystem::exists(dir + "/node_modules/socket.io")) {
      problem_ = "tests/cloud/node_modules is missing: run `npm ci` in tests/cloud (scripts/test does)";
      return;
    }
    controlPath_ = (temp_.path() / "control.sock").string();
    std::vector<std::string> args{dir + "/server.js", "--control", controlPath_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process_.emplace(findInPath("node"), args, AgentProcess::Env{});
    auto line = process_->waitForLine("fake-cloud listening port=", scaled(std::chrono::milliseconds(10000)));
    if (!line) {
      problem_ = "fake cloud did not start: " + process_->stderrText();
      return;
    }
    port_ = std::stoi(line->substr(line->find("port=") + 5));
    control_.emplace(controlPath_, unixhttp::Options{.host = "cloud"});
  }

  ~FakeCloud() {
    if (process_ && process_->started()) {
      process_->signal(SIGTERM);
      (void)process_->waitExit(scaled(std::chrono::milliseconds(5000)));
    }
  }

  // Empty when the server runs.
  const std::string& problem() const { return problem_; }
  int port() const { return port_; }
  std::string url(std::string_view scheme = "http", std::string_view host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}", scheme, host, port_);
  }

  // One control request; a failure fails the test.
  nlohmann::ordered_json call(const std::string& method, const std::string& target,
                              const nlohmann::ordered_json& body = {}) {
    unixhttp::Request request{.method = method, .target = target};
    if (!body.is_null()) {
      request.headers = {{"Content-Type", "application/json"}};
      request.body = body.dump();
    }
    auto response = control_->send(request);
    if (!response) {
      ADD_FAILURE() << method << " " << target << ": " << response.error().message();
      return {};
    }
    EXPECT_EQ(response->status, 200) << method << " " << target << ": " << response->body;
    auto doc = json::parse(response->body);
    if (!doc) {
      ADD_FAILURE() << doc.error().message();
      return {};
    }
    return *doc;
  }
  nlohmann::ordered_json state() { return call("GET", "/state"); }
  // A device token that the websocket accepts from now on, besides those
  // the REST endpoints hand out.
  void acceptToken(const std::string& token) { call("POST", "/accept-token", {{"token", token}}); }
  std::string stderrText() const { return process_ ? process_->stderrText() : ""; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // The first line of its standard error holding needle, read as it comes.
  std::optional<std::string> waitForLine(std::string_view needle, std::chrono::milliseconds timeout) {
    return process_ ? process_->waitForLine(needle, timeout) : std::nullopt;
  }

 private:
  tessal::testsupport::TempDir temp_;
  std::string controlPath_;
  std::string problem_;
  int port_ = 0;
  std::optional<AgentProcess> process_;
  std::optional<unixhttp::Client> control_;
};

}  // namespace tessal::testing
