/*
 * Checks runInContainer against a scripted engine. Each row scripts the create, an attached start
 * with one stdout and one stderr frame, and a sequence of exec inspections. It then expects the
 * exit code those inspections allow and the demultiplexed output. A refused create must surface as
 * an error whose text carries the status and body.
 */
#include "agent/internal/ingress/proxy_exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/runtime/container/scripted_engine.h"

namespace tessal::ingress {
namespace {

using container::testing::Reply;

// The engine's framing of an attached stream: stream 1 or 2, then the size.
std::string frame(char stream, std::string_view text) {
  // The size goes in the last header byte alone, so the texts passed here must be shorter than 256
  // bytes.
  std::string out = {stream, 0, 0, 0, 0, 0, 0, static_cast<char>(text.size())};
  return out + std::string(text);
}

// A reload whose end the engine reports late, oddly or not at all must not
// read as success.
TEST(ProxyExec, ExitCodeComesFromTheFinishedCommandOnly) {
  struct Row {
    const char* name;
    std::vector<std::string> inspections;
    int wantExit;
  };
  const Row rows[] = {
      {"running first, then exit 0", {R"({"Running":true})", R"({"Running":false,"ExitCode":0})"}, 0},
      {"exit code 1", {R"({"Running":false,"ExitCode":1})"}, 1},
      {"null exit code", {R"({"Running":false,"ExitCode":null})"}, kUnknownExit},
      {"missing exit code", {R"({"Running":false})"}, kUnknownExit},
      {"undecodable answer", {"not json"}, kUnknownExit},
      {"never seen to end", std::vector<std::string>(40, R"({"Running":true,"ExitCode":0})"), kUnknownExit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    container::testing::ScriptedEngine engine;
    container::EngineClient client(engine.socketPath());
    engine.expect("POST", "/v1.43/containers/tessal-caddy/exec", Reply::json(201, R"({"Id":"e1"})"))
        .expect("POST", "/v1.43/exec/e1/start", Reply::json(200, frame(1, "out\n") + frame(2, "err\n")));
    for (const std::string& body : row.inspections) engine.expect("GET", "/v1.43/exec/e1/json", Reply::json(200, body));
    // With 300 ms to wait and polls 50 ms apart, the forty running answers of the last row outlast
    // the wait, so its exit stays kUnknownExit even though each answer carries ExitCode 0.
    auto ran = runInContainer(client, "tessal-caddy", {"caddy", "reload"}, true, {}, std::chrono::milliseconds(300));
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->exitCode, row.wantExit);
    EXPECT_EQ(ran->output, "out\nerr\n");
  }
}

TEST(ProxyExec, CreateRefusedIsAnError) {
  container::testing::ScriptedEngine engine;
  container::EngineClient client(engine.socketPath());
  engine.expect("POST", "/v1.43/containers/tessal-caddy/exec", Reply::json(409, R"({"message":"not running"})"));
  auto ran = runInContainer(client, "tessal-caddy", {"caddy", "reload"}, true, {});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), R"(exec create 409: {"message":"not running"})");
  // 'p' is no stream byte, so the text comes back as it was.
  EXPECT_EQ(demultiplex("plain text"), "plain text");
}

}  // namespace
}  // namespace tessal::ingress
