#include "agent/internal/ingress/proxy_refusal.h"

#include <gtest/gtest.h>

namespace tessal::ingress {
namespace {

constexpr std::string_view kStart =
    R"({"level":"info","ts":1.5,"msg":"using provided configuration","config_file":"/etc/caddy/Caddyfile"})";

// Caddy's own lines as a refusing proxy logs them, run after run.
TEST(ProxyRefusalTest, TheFirstErrorLineOfTheLatestStart) {
  const std::string adapt = "Error: adapting config using caddyfile: /etc/caddy/Caddyfile:1 - Syntax error";
  const std::string pki =
      R"({"level":"error","ts":2.5,"logger":"pki","msg":"loading CA","error":"private key does not match certificate"})";
  const std::string load = "Error: loading initial config: loading pki app module: provision pki: loading CA";
  struct Case {
    const char* what;
    std::string logs;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"one run that could not adapt", std::string(kStart) + "\n" + adapt + "\n", adapt},
      {"a JSON error before the exit line", std::string(kStart) + "\n" + pki + "\n" + load + "\n", pki},
      {"the latest run only", std::string(kStart) + "\n" + adapt + "\n" + std::string(kStart) + "\n" + load + "\n",
       load},
      {"a warning is no error",
       std::string(kStart) + "\n" + R"({"level":"warn","msg":"stapling OCSP"})" + "\n" + load + "\r\n", load},
      {"no start line: from the top", "Error: open /etc/caddy/Caddyfile: no such file\n",
       "Error: open /etc/caddy/Caddyfile: no such file"},
      {"a run that serves", std::string(kStart) + "\n" + R"({"level":"info","msg":"serving initial configuration"})",
       std::nullopt},
      {"control bytes dropped", "Error: bad\x1b[31m token\x7f\n", "Error: bad[31m token"},
      {"a long line is cut", "Error: " + std::string(2000, 'x') + "\n",
       "Error: " + std::string(512 - 7 - 3, 'x') + "..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(caddyFirstErrorLine(c.logs), c.line) << c.what;
  }
}

TEST(ProxyRefusalTest, StoppedByAFailureIsRestartingOrExitedWithAStatus) {
  struct Case {
    const char* state;
    bool failed;
  };
  for (const Case& c : {Case{R"({"Running":true,"Restarting":true,"ExitCode":1,"Status":"restarting"})", true},
                        Case{R"({"Running":false,"Restarting":false,"ExitCode":1,"Status":"exited"})", true},
                        Case{R"({"Running":false,"Restarting":false,"ExitCode":0,"Status":"exited"})", false},
                        Case{R"({"Running":false,"Restarting":false,"ExitCode":0,"Status":"created"})", false},
                        Case{R"({"Running":true,"Restarting":false,"ExitCode":0,"Status":"running"})", false}}) {
    nlohmann::ordered_json inspection = {{"State", nlohmann::ordered_json::parse(c.state)}};
    EXPECT_EQ(stoppedByFailure(inspection), c.failed) << c.state;
  }
}

}  // namespace
}  // namespace tessal::ingress
