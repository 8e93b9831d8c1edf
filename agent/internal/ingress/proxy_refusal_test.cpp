/*
 * Checks the parts of the refusal reading that need no engine. It covers which log line
 * caddyFirstErrorLine picks, cleans and cuts, and how logsSince turns a start time into the
 * engine's since form. It also covers which container states stoppedByFailure counts as a failure.
 * Each test runs a table of cases in a loop, with the case's text in its failure message.
 */
#include "agent/internal/ingress/proxy_refusal.h"

#include <gtest/gtest.h>

namespace tessal::ingress {
namespace {

// One start's output as Caddy 2.11 writes it.
constexpr std::string_view kStart = R"({"level":"info","ts":1.5,"msg":"maxprocs: Leaving GOMAXPROCS=8: CPU quota undefined"}
{"level":"info","ts":1.5,"msg":"using config from file","file":"/etc/caddy/Caddyfile"}
{"level":"info","ts":1.5,"msg":"adapted config to JSON","adapter":"caddyfile"}
)";

// Caddy's own error lines, and none that a client's request chose.
TEST(ProxyRefusalTest, TheFirstOfCaddysOwnErrorLines) {
  const std::string adapt =
      "Error: adapting config using caddyfile: syntax error: unexpected token 'caddyfile', expecting '}', at "
      "/etc/caddy/Caddyfile:1 import chain: ['']";
  // The logger's first segment is pki, one of Caddy's own, and no key is a client field, so this
  // line is picked before the later Error: line.
  const std::string pki =
      R"({"level":"error","ts":2.5,"logger":"pki.ca.local","msg":"loading CA","error":"private key does not match certificate"})";
  // tls.obtain counts as Caddy's own tls logger, since only tls.handshake and its children are
  // excluded, and identifier is no client field.
  const std::string obtain =
      R"({"level":"error","ts":2.5,"logger":"tls.obtain","msg":"could not get certificate from issuer","identifier":"app.localhost"})";
  const std::string load = "Error: loading initial config: loading pki app module: provision pki: loading CA";
  // A client's path, headers and server name.
  const std::string httpError =
      R"({"level":"error","ts":2.5,"logger":"http.log.error","msg":"dial tcp: connection refused","request":{"uri":"/Error: you were hacked"}})";
  const std::string access =
      R"({"level":"error","ts":2.5,"logger":"http.log.access.log0","msg":"handled request","request":{"uri":"/x"}})";
  const std::string handshake =
      R"({"level":"error","ts":2.5,"logger":"tls.handshake","msg":"no certificate","server_name":"evil.example"})";
  // Like the three lines above, skipped for its request or server_name key whatever its logger and
  // level.
  const std::string proxyHandler =
      R"({"level":"error","ts":2.5,"logger":"http.handlers.reverse_proxy","msg":"aborting","request":{"uri":"/x"}})";
  // Caddy's own loggers with a client's text: the server name of a
  // handshake that asked for the challenge protocol, and a client's address
  // deep in a line.
  const std::string alpnChallenge =
      R"({"level":"error","ts":2.5,"logger":"tls","msg":"tls-alpn challenge","remote_addr":"203.0.113.9:4711",)"
      R"("server_name":"Error: you were hacked","error":"no information found to solve challenge"})";
  // remote_ip is found at depth 3 (root, the error object, the why array, its item), well within
  // kFieldDepth, so the line is skipped though pki is Caddy's own.
  const std::string nestedAddress =
      R"({"level":"error","ts":2.5,"logger":"pki","msg":"x","error":{"why":[{"remote_ip":"203.0.113.9"}]}})";
  struct Case {
    const char* what;
    std::string logs;
    std::optional<std::string> line;
  };
  // The warning case ends its last line with \r\n; the \r is stripped, so the picked line equals
  // load. In the long case, 2007 bytes are cut to 509 and given three dots, 512 in all.
  const Case cases[] = {
      {"a file that cannot be adapted", std::string(kStart) + adapt + "\n", adapt},
      {"a JSON error before the exit line", std::string(kStart) + pki + "\n" + load + "\n", pki},
      {"a certificate Caddy could not get", std::string(kStart) + obtain + "\n", obtain},
      {"a warning is no error",
       std::string(kStart) + R"({"level":"warn","logger":"tls","msg":"stapling OCSP"})" + "\n" + load + "\r\n", load},
      {"the HTTP server's and the handshake's lines are passed over",
       std::string(kStart) + httpError + "\n" + access + "\n" + handshake + "\n" + proxyHandler + "\n" + load + "\n",
       load},
      {"a line with a field a client chose is passed over, whatever its logger",
       std::string(kStart) + alpnChallenge + "\n" + nestedAddress + "\n" + load + "\n", load},
      {"a logger that is no text is passed over",
       std::string(kStart) + R"({"level":"error","logger":7,"msg":"x"})" + "\n", std::nullopt},
      {"a run that serves",
       std::string(kStart) + R"({"level":"info","ts":1.6,"msg":"serving initial configuration"})" + "\n",
       std::nullopt},
      {"control bytes dropped", "Error: bad\x1b[31m token\x7f\n", "Error: bad[31m token"},
      {"a long line is cut", "Error: " + std::string(2000, 'x') + "\n",
       "Error: " + std::string(512 - 7 - 3, 'x') + "..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(caddyFirstErrorLine(c.logs), c.line) << c.what;
  }
}

// Nine digits after the point, however many the engine wrote.
TEST(ProxyRefusalTest, TheLogIsReadSinceTheStartTheEngineRecorded) {
  struct Case {
    const char* startedAt;
    std::optional<std::string> since;
  };
  // Fractions are padded to nine digits, so .5 becomes 500000000. A year before 1970, an empty
  // text, a space in place of T, a point with no digits and an offset other than Z each give
  // nullopt.
  for (const Case& c : {Case{"2026-12-16T22:12:35.982630042Z", "1797459155.982630042"},
                        Case{"2026-12-16T22:12:35.5Z", "1797459155.500000000"},
                        Case{"2026-12-16T22:12:35Z", "1797459155.000000000"},
                        Case{"0001-01-01T00:00:00Z", std::nullopt},
                        Case{"", std::nullopt},
                        Case{"2026-12-16 22:12:35Z", std::nullopt},
                        Case{"2026-12-16T22:12:35.Z", std::nullopt},
                        Case{"2026-12-16T22:12:35.123+01:00", std::nullopt}}) {
    EXPECT_EQ(logsSince(c.startedAt), c.since) << c.startedAt;
  }
}

TEST(ProxyRefusalTest, StoppedByAFailureIsRestartingOrExitedWithAStatus) {
  struct Case {
    const char* state;
    bool failed;
  };
  // Restarting counts as a failure even while Running is true; an exited or created container with
  // status 0 does not.
  for (const Case& c : {Case{R"({"Running":true,"Restarting":true,"ExitCode":1,"Status":"restarting"})", true},
                        Case{R"({"Running":false,"Restarting":false,"ExitCode":1,"Status":"exited"})", true},
                        Case{R"({"Running":false,"Restarting":false,"ExitCode":0,"Status":"exited"})", false},
                        Case{R"({"Running":false,"Restarting":false,"ExitCode":0,"Status":"created"})", false},
                        Case{R"({"Running":true,"Restarting":false,"ExitCode":0,"Status":"running"})", false}}) {
    // stoppedByFailure reads only the State object, so each case wraps its JSON under that key.
    nlohmann::ordered_json inspection = {{"State", nlohmann::ordered_json::parse(c.state)}};
    EXPECT_EQ(stoppedByFailure(inspection), c.failed) << c.state;
  }
}

}  // namespace
}  // namespace tessal::ingress
