/*
 * Drives the websocket client's reconnect loop on a background thread against a fake clock and
 * checks what it logs, reading each log line back as JSON through a capturing sink. The tests pace
 * the loop by waiting until the fake clock has one sleeper and then advancing it, so no real time
 * passes between sessions.
 */
#include "agent/internal/api/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "tests/support/eventually.h"

namespace tessal::api {
namespace {

using namespace std::chrono_literals;

// Keeps every line the logger writes. The mutex is needed because the client's loop writes from
// its own thread while the test reads.
class CapturingSink final : public logging::Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Parses each stored line and keeps those whose msg equals the given text. Lines that do not
  // parse as JSON are skipped rather than failing the test.
  std::vector<nlohmann::ordered_json> records(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : lines_) {
      auto doc = json::parse(line);
      if (doc && (*doc)["msg"] == msg) out.push_back(*doc);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using testsupport::eventually;

// The logger writes at debug level to the capturing sink, uses the fake clock and is tagged with
// component ws, which the component field of each record is checked against.
class ClientLoopTest : public ::testing::Test {
 protected:
  FakeClock clock;
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  logging::Logger log = logging::New("debug", sink, clock).component("ws");
};

TEST_F(ClientLoopTest, BackoffDoublesToThirtySecondsAndNothingIsSentInClear) {
  // Every session ends before any dial: the URL would carry the token in
  // clear to a remote host.
  Client client("http://10.0.0.5", "secret", log, clock);
  // The stop token passed to Run is the one request_stop sets at the end of the test. If an
  // assertion returns early, jthread still requests stop and joins when it is destroyed.
  std::jthread run([&](std::stop_token stop) { client.Run(stop); });

  // The expected backoff doubles from one second and holds at thirty. Doubling 16s would give 32s,
  // so the cap applies from the sixth session on.
  const std::chrono::seconds waits[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    // Each round waits until the loop is sleeping on the fake clock and exactly i + 1 sessions
    // have ended, so the checks below read the newest record before the clock moves.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && sink->records("ws session ended").size() == i + 1; }));
    auto ended = sink->records("ws session ended").back();
    EXPECT_EQ(ended["level"], "WARN");
    EXPECT_EQ(ended["component"], "ws");
    EXPECT_EQ(ended["err"], R"(refusing plaintext ws:// to remote host "10.0.0.5" (use https/wss))");
    // The log carries the backoff as an integer count of nanoseconds, so 1s is compared as
    // 1000000000.
    EXPECT_EQ(ended["backoff"].get<int64_t>(), std::chrono::nanoseconds(waits[i]).count());
    // Just short of the wait the loop still sleeps.
    clock.advance(waits[i] - 1ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sink->records("ws session ended").size(), i + 1);
    clock.advance(1ms);
  }
  // An empty set of ws dial records shows the refusal happens before any connection attempt is
  // logged.
  EXPECT_TRUE(sink->records("ws dial").empty());
  EXPECT_FALSE(client.Connected());

  // A stop during the wait returns at once, without advancing the clock.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // Real steady_clock time is measured here because the fake clock is never advanced. Returning in
  // under one second shows the stop request itself wakes the sleep.
  auto asked = std::chrono::steady_clock::now();
  run.request_stop();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

TEST_F(ClientLoopTest, AcceptorsAndTheTokenOutsideASession) {
  Client client("https://cloud.example.com/base/", "install-token", log, clock);
  EXPECT_EQ(client.BaseURL(), "https://cloud.example.com/base/");
  EXPECT_EQ(client.Token(), "install-token");
  client.SetToken("device-token");
  EXPECT_EQ(client.Token(), "device-token");
  EXPECT_FALSE(client.Connected());

  // Emit reports an error result rather than throwing when no session is up.
  auto sent = client.Emit("telemetry", nlohmann::ordered_json{{"cpu", 1}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "ws not connected");
  // Not connected is reported before the arguments are even written.
  auto bad = client.Emit("x", std::nan(""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ws not connected");
}

TEST_F(ClientLoopTest, UnsupportedSchemeEndsEverySession) {
  Client client("ftp://cloud.example.com", "t", log, clock);
  std::jthread run([&](std::stop_token stop) { client.Run(stop); });
  // The first session fails on the ftp scheme before any dial. The loop then waits, leaving
  // exactly one ended record by the time the fake clock first has a sleeper.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  auto ended = sink->records("ws session ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["err"], R"(unsupported scheme "ftp")");
}

}  // namespace
}  // namespace tessal::api
