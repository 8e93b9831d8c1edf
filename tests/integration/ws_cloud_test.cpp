// The websocket client against a real socket.io 4 server (tests/cloud):
// handshake, events both ways, pings, junk frames, dropped connections and
// back-off, oversized messages, refused upgrades, scripted bad handshakes
// TLS with a throwaway CA and a proxy tunnel.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agent/internal/api/client.h"
#include "tests/support/program_runner.h"
#include "common/json.h"
#include "tests/integration/fake_cloud.h"

namespace tessal::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using tessal::testing::FakeCloud;
using tessal::testing::TestCertificates;
using tessal::testing::scaled;
namespace tt = tessal::testsupport;

using testsupport::eventually;

class LogLines final : public logging::Sink {
 public:
  void write(std::string_view line) override {
    std::optional<ordered_json> record;
    {
      std::lock_guard lock(mu_);
      text_.append(line);
      if (auto doc = json::parse(line)) records_.push_back(*(record = std::move(*doc)));
    }
    if (record && onRecord) onRecord(*record);
  }
  // Called on the logging thread with each record, once it is kept; set
  // before the client runs.
  std::function<void(const ordered_json&)> onRecord;
  std::vector<ordered_json> with(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<ordered_json> out;
    for (const auto& r : records_) {
      if (r["msg"] == msg) out.push_back(r);
    }
    return out;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::vector<ordered_json> records_;
};

// Arguments received by one handler, in order.
class Received {
 public:
  EventHandler handler() {
    return [this](const std::vector<std::string>& args) {
      std::lock_guard lock(mu_);
      calls_.push_back(args);
    };
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t count() { return calls().size(); }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

class WsCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cloud.problem(), "");
    cloud.acceptToken("tok-1");
  }

  void TearDown() override {
    stopLink();
    if (HasFailure()) {
      std::cerr << "--- client log ---\n" << logs->text() << "--- fake cloud ---\n" << cloud.stderrText() << "\n";
    }
  }

  Client& makeClient(const std::string& baseUrl, const std::string& token = "tok-1", ClientOptions options = {}) {
    client.emplace(baseUrl, token, logging::New("debug", logs, clock).component("ws"), clock, options);
    return *client;
  }
  void startLink() {
    link = std::jthread([this](std::stop_token stop) { client->Run(stop); });
  }
  void stopLink() {
    if (!link.joinable()) return;
    link.request_stop();
    link.join();
  }
  bool waitConnected() { return eventually([&] { return client->Connected(); }); }
  // The loop is waiting out its back-off on the fake clock.
  bool waitBackoff(size_t sessionsEnded) {
    return eventually([&] { return clock.sleepers() == 1 && logs->with("ws session ended").size() == sessionsEnded; });
  }

  FakeCloud cloud;
  FakeClock clock;
  std::shared_ptr<LogLines> logs = std::make_shared<LogLines>();
  std::optional<Client> client;
  std::jthread link;
};

TEST_F(WsCloudTest, HandshakeCarriesTheTokenAndEventsFlowBothWays) {
  Client& c = makeClient(cloud.url(), "tok-1");
  std::atomic<int> connects{0};
  c.OnConnect([&] { ++connects; });
  Received files;
  c.On("agent:files_request", files.handler());
  startLink();
  ASSERT_TRUE(waitConnected());
  ASSERT_TRUE(eventually([&] { return connects == 1; }));

  auto conn = cloud.state()["connections"].at(0);
  EXPECT_EQ(conn["query"]["token"], "tok-1");
  EXPECT_EQ(conn["query"]["EIO"], "4");
  EXPECT_EQ(conn["query"]["transport"], "websocket");
  EXPECT_EQ(conn["authorization"], "Bearer tok-1");
  auto dial = logs->with("ws dial").at(0);
  EXPECT_EQ(dial["url"], fmt::format("{}/ws/devices/?EIO=4&token=REDACTED&transport=websocket",
                                     cloud.url("ws")));
  EXPECT_EQ(logs->with("ws connected").at(0)["sid"], conn["sid"]);

  // Inbound: each argument arrives as the JSON text the server wrote.
  cloud.call("POST", "/emit",
             {{"event", "agent:files_request"},
              {"args", ordered_json::array({{{"request_id", "r1"}, {"op", "list"}}, 2, "x<y", nullptr})}});
  ASSERT_TRUE(eventually([&] { return files.count() == 1; }));
  std::vector<std::string> want{R"({"request_id":"r1","op":"list"})", "2", R"("x<y")", "null"};
  EXPECT_EQ(files.calls()[0], want);

  // Outbound.
  ordered_json reg;
  reg["deviceId"] = "dev-1";
  reg["agentV2"] = true;
  ASSERT_TRUE(c.Emit("agent:register", reg));
  ASSERT_TRUE(c.Emit("agent:observed_state", ordered_json{{"n", 1}}, "second"));
  ASSERT_TRUE(eventually([&] { return cloud.state()["events"].size() == 2; }));
  auto events = cloud.state()["events"];
  EXPECT_EQ(events[0]["event"], "agent:register");
  EXPECT_EQ(events[0]["args"], ordered_json::array({reg}));
  EXPECT_EQ(events[1]["event"], "agent:observed_state");
  EXPECT_EQ(events[1]["args"], ordered_json::array({{{"n", 1}}, "second"}));

  auto unencodable = c.Emit("telemetry", std::nan(""));
  ASSERT_FALSE(unencodable);
  EXPECT_EQ(unencodable.error().message(), R"(marshal event "telemetry": json: unsupported value: NaN)");

  EXPECT_EQ(logs->text().find("tok-1"), std::string::npos) << "the token reached the log";
}

TEST_F(WsCloudTest, PingsAreAnsweredAndJunkFramesDoNotEndTheLink) {
  Client& c = makeClient(cloud.url());
  Received x;
  c.On("x", x.handler());
  startLink();
  ASSERT_TRUE(waitConnected());

  for (const char* frame : {"2", "2probe", R"(421["x"])", "42[1]", "42[]", "42not json", R"(42["unknown",1])",
                            "41", R"(40{"sid":"again"})", "6", "", R"(43["x"])"}) {
    cloud.call("POST", "/frame", {{"frame", frame}});
  }
  cloud.call("POST", "/frame", {{"frame", R"(42["x",{"a":1},2])"}});
  ASSERT_TRUE(eventually([&] { return x.count() == 1; }));
  EXPECT_EQ(x.calls()[0], (std::vector<std::string>{R"({"a":1})", "2"}));

  auto conn = cloud.state()["connections"];
  ASSERT_EQ(conn.size(), 1u);
  EXPECT_TRUE(conn[0]["open"].get<bool>());
  // Both pings answered with a bare "3".
  EXPECT_EQ(conn[0]["pongs"], ordered_json::array({"", ""}));
  EXPECT_TRUE(logs->with("ws session ended").empty());

  auto decode = logs->with("ws event decode");
  ASSERT_EQ(decode.size(), 2u);
  EXPECT_EQ(decode[0]["level"], "WARN");
  EXPECT_EQ(decode[0]["payload"], R"(1["x"])");
  EXPECT_EQ(decode[0]["err"], "invalid character '[' after top-level value");
  EXPECT_EQ(decode[1]["payload"], "not json");
  auto name = logs->with("ws event name");
  ASSERT_EQ(name.size(), 1u);
  EXPECT_EQ(name[0]["err"], "json: cannot unmarshal number into Go value of type string");
  auto unhandled = logs->with("ws unhandled event");
  ASSERT_EQ(unhandled.size(), 1u);
  EXPECT_EQ(unhandled[0]["level"], "DEBUG");
  EXPECT_EQ(unhandled[0]["event"], "unknown");
  EXPECT_EQ(logs->with("ws server sent disconnect").size(), 1u);
}

TEST_F(WsCloudTest, ServerPingsKeepALinkAliveWhileHandlersRunInOrder) {
  FakeCloud fastPings({"--ping-interval", "100", "--ping-timeout", "300"});
  ASSERT_EQ(fastPings.problem(), "");
  fastPings.acceptToken("tok-1");
  Client& c = makeClient(fastPings.url());
  std::vector<std::string> order;
  std::mutex orderMu;
  c.On("slow", [&](const std::vector<std::string>& args) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(orderMu);
    order.push_back(args.at(0));
  });
  startLink();
  ASSERT_TRUE(waitConnected());
  for (int i = 0; i < 5; ++i) fastPings.call("POST", "/emit", {{"event", "slow"}, {"args", {i}}});
  std::this_thread::sleep_for(scaled(1000ms));
  {
    std::lock_guard lock(orderMu);
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  }
  auto conn = fastPings.state()["connections"];
  ASSERT_EQ(conn.size(), 1u);
  EXPECT_TRUE(conn[0]["open"].get<bool>()) << conn[0]["reason"];
  EXPECT_GE(conn[0]["pongs"].size(), 5u);
  EXPECT_TRUE(c.Connected());
}

TEST_F(WsCloudTest, DroppedConnectionIsRedialledAfterABackoffThatIsNeverReset) {
  Client& c = makeClient(cloud.url());
  std::atomic<int> connects{0};
  c.OnConnect([&] { ++connects; });
  startLink();
  ASSERT_TRUE(waitConnected());

  const std::chrono::seconds waits[] = {1s, 2s, 4s};
  for (size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cloud.call("POST", "/kill")["killed"], 1);
    ASSERT_TRUE(waitBackoff(i + 1));
    EXPECT_FALSE(c.Connected());
    auto notConnected = c.Emit("telemetry", ordered_json::object());
    ASSERT_FALSE(notConnected);
    EXPECT_EQ(notConnected.error().message(), "ws not connected");
    auto ended = logs->with("ws session ended").back();
    EXPECT_EQ(ended["backoff"].get<int64_t>(), std::chrono::nanoseconds(waits[i]).count());
    EXPECT_NE(ended["err"].get<std::string>().find("websocket: close 1006"), std::string::npos) << ended["err"];

    // Nothing is dialled before the wait is over, even after a good session.
    clock.advance(waits[i] - 1ms);
    std::this_thread::sleep_for(scaled(100ms));
    EXPECT_EQ(cloud.state()["connections"].size(), i + 1);
    clock.advance(1ms);
    ASSERT_TRUE(waitConnected());
    EXPECT_EQ(cloud.state()["connections"].size(), i + 2);
    ASSERT_TRUE(eventually([&] { return connects == static_cast<int>(i) + 2; }));
  }
  ASSERT_TRUE(c.Emit("after", 1));
  ASSERT_TRUE(eventually([&] { return cloud.state()["events"].size() == 1; }));
}

TEST_F(WsCloudTest, OversizedMessageEndsOnlyThatSession) {
  Client& c = makeClient(cloud.url());
  Received big;
  c.On("big", big.handler());
  startLink();
  ASSERT_TRUE(waitConnected());

  // Just over 50 MiB of text (a file upload the file handler must be able to
  // see to refuse) still arrives whole.
  const size_t fits = 50u * 1024 * 1024 + 1;
  cloud.call("POST", "/emit-large", {{"event", "big"}, {"size", fits}});
  ASSERT_TRUE(eventually([&] { return big.count() == 1; }, 20000ms));
  EXPECT_EQ(big.calls()[0].at(0).size(), fits + 2);

  // Beyond the message limit the read fails and the session ends.
  cloud.call("POST", "/emit-large", {{"event", "big"}, {"size", 65u * 1024 * 1024}});
  ASSERT_TRUE(eventually([&] { return waitBackoff(1); }, 20000ms));
  EXPECT_EQ(logs->with("ws session ended").at(0)["err"], "websocket: read limit exceeded");
  EXPECT_EQ(big.count(), 1u);

  clock.advance(1s);
  ASSERT_TRUE(waitConnected());
  cloud.call("POST", "/emit", {{"event", "big"}, {"args", {"small"}}});
  ASSERT_TRUE(eventually([&] { return big.count() == 2; }));
  EXPECT_EQ(big.calls()[1], std::vector<std::string>{R"("small")"});
}

TEST_F(WsCloudTest, AnUnknownTokenIsRefusedWith401) {
  makeClient(cloud.url(), "tok-unknown");
  startLink();
  ASSERT_TRUE(waitBackoff(1));
  EXPECT_EQ(logs->with("ws session ended").at(0)["err"], "ws dial: 401 Unauthorized: websocket: bad handshake");
  EXPECT_TRUE(cloud.state()["connections"].empty());

  cloud.acceptToken("tok-unknown");
  clock.advance(1s);
  ASSERT_TRUE(waitConnected());
}

TEST_F(WsCloudTest, RefusedUpgradeNamesTheStatus) {
  cloud.call("POST", "/refuse", {{"on", true}});
  makeClient(cloud.url());
  startLink();
  ASSERT_TRUE(waitBackoff(1));
  EXPECT_EQ(logs->with("ws session ended").at(0)["err"], "ws dial: 400 Bad Request: websocket: bad handshake");

  cloud.call("POST", "/refuse", {{"on", false}});
  clock.advance(1s);
  ASSERT_TRUE(waitConnected());
}

// What the local API tells the app of the link, through dials the cloud
// refuses for their token (401, 403), what the refresh says of the token,
// a dial that fails otherwise, a session and its end.
TEST_F(WsCloudTest, LinkStateFollowsRefusalsAndSessions) {
  linkstate::LinkState state(clock);
  const int64_t made = unixSeconds(clock.now());
  Client& c = makeClient(cloud.url(), "tok-unknown", {.state = &state});
  std::atomic<int> asked{0};
  c.OnTokenRefused([&] { ++asked; });
  auto expectState = [&](std::string_view phase, int status, int64_t since) {
    linkstate::Snapshot now = state.Get();
    EXPECT_EQ(linkstate::name(now.phase), phase);
    EXPECT_EQ(now.httpStatus, status);
    EXPECT_EQ(now.since, since);
  };
  expectState("disabled", 0, made);

  // A refused dial is not yet a refusal: something in front of the cloud
  // may have answered. Each asks for the refresh's word while there is
  // none, and the time stays that of the link's start.
  startLink();
  ASSERT_TRUE(waitBackoff(1));
  expectState("connecting", 401, made);
  EXPECT_EQ(asked, 1);
  clock.advance(1s);
  ASSERT_TRUE(waitBackoff(2));
  expectState("connecting", 401, made);
  EXPECT_EQ(asked, 2);
  // A word on another token says nothing; the refresh refusing this one
  // confirms it.
  c.RefreshAnswered("tok-other", 401);
  expectState("connecting", 401, made);
  clock.advance(1s);
  c.RefreshAnswered("tok-unknown", 401);
  const int64_t confirmed = unixSeconds(clock.now());
  expectState("refused", 401, confirmed);
  // The next dial, refused again, keeps the state and its time, and asks
  // for no other refresh.
  clock.advance(1s);
  ASSERT_TRUE(waitBackoff(3));
  expectState("refused", 401, confirmed);
  EXPECT_EQ(asked, 2);

  // Refused otherwise than for the token: connecting; then forbidden, a
  // run of its own, connecting since the same time until the refresh says.
  cloud.call("POST", "/refuse", {{"on", true}, {"status", 503}});
  clock.advance(4s);
  ASSERT_TRUE(waitBackoff(4));
  const int64_t connecting = unixSeconds(clock.now());
  expectState("connecting", 0, connecting);
  cloud.call("POST", "/refuse", {{"on", true}, {"status", 403}});
  clock.advance(8s);
  ASSERT_TRUE(waitBackoff(5));
  expectState("connecting", 403, connecting);
  EXPECT_EQ(asked, 3);
  c.RefreshAnswered("tok-unknown", 403);
  expectState("refused", 403, unixSeconds(clock.now()));

  cloud.call("POST", "/refuse", {{"on", false}});
  cloud.acceptToken("tok-unknown");
  clock.advance(16s);
  ASSERT_TRUE(eventually([&] { return state.Get().phase == linkstate::Phase::Connected; }));
  expectState("connected", 0, unixSeconds(clock.now()));
  cloud.call("POST", "/kill");
  ASSERT_TRUE(waitBackoff(6));
  expectState("connecting", 0, unixSeconds(clock.now()));
}

// Something in front of the cloud answers every upgrade with 401. Without
// a refresh's word the refusals count once they have lasted; a refresh that
// takes the token shows they are not the cloud's, however long they last.
TEST_F(WsCloudTest, RefusalsInFrontOfTheCloudCountOnlyWhenTheyLastUnanswered) {
  struct Row {
    const char* name;
    int refreshStatus;  // told after the first refusal; 0: none
    const char* phase;  // once the refusals have lasted
  };
  const Row rows[] = {
      {"no refresh answers", 0, "refused"},
      {"a refresh takes the token", 200, "connecting"},
  };
  cloud.call("POST", "/refuse", {{"on", true}, {"status", 401}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    linkstate::LinkState state(clock);
    logs = std::make_shared<LogLines>();
    Client& c = makeClient(cloud.url(), "tok-1", {.state = &state});
    const int64_t began = unixSeconds(clock.now());
    startLink();
    ASSERT_TRUE(waitBackoff(1));
    if (row.refreshStatus != 0) c.RefreshAnswered("tok-1", row.refreshStatus);
    // The back-off's waits until the dials span the bound.
    auto wait = 1s;
    size_t ended = 1;
    Clock::SteadyTime first = clock.steadyNow();
    while (clock.steadyNow() - first < linkstate::kRefusedForToConfirm) {
      EXPECT_EQ(linkstate::name(state.Get().phase), "connecting");
      EXPECT_EQ(state.Get().since, began) << "the time moved while connecting";
      clock.advance(wait);
      wait = std::min<std::chrono::seconds>(wait * 2, 30s);
      ASSERT_TRUE(waitBackoff(++ended));
    }
    EXPECT_EQ(linkstate::name(state.Get().phase), row.phase);
    EXPECT_EQ(state.Get().httpStatus, 401);
    stopLink();
  }
}

// A refresh that replaces the token while a dial with the old one is
// under way: the cloud's refusal of the old token says nothing of the new
// one, so it starts no run of refusals that a refresh refusing the new
// token would confirm.
TEST_F(WsCloudTest, ARefusalOfATokenThatARefreshReplacedIsNoRefusal) {
  linkstate::LinkState state(clock);
  Client& c = makeClient(cloud.url(), "tok-old", {.state = &state});
  std::atomic<int> asked{0};
  c.OnTokenRefused([&] { ++asked; });
  logs->onRecord = [&](const ordered_json& record) {
    if (record["msg"] == "ws dial") client->SetToken("tok-new");  // after the dial took its token
  };
  startLink();
  ASSERT_TRUE(waitBackoff(1));
  EXPECT_EQ(logs->with("ws session ended").at(0)["err"].get<std::string>().rfind("ws dial: 401", 0), 0u);
  c.RefreshAnswered("tok-new", 401);
  EXPECT_EQ(linkstate::name(state.Get().phase), "connecting");
  EXPECT_EQ(state.Get().httpStatus, 0);
  EXPECT_EQ(asked, 0);
}

TEST_F(WsCloudTest, DialFailuresAndScriptedHandshakes) {
  struct Row {
    const char* name;
    std::vector<std::string> frames;  // sent by the bare endpoint after accepting
    const char* err;
    std::vector<std::string> clientSent;  // what the endpoint got from the client
  };
  const std::string open = R"(0{"sid":"raw-1","upgrades":[],"pingInterval":25000,"pingTimeout":20000})";
  const Row rows[] = {
      {"connect without open packet", {"40"}, R"(expected open frame, got "40")", {}},
      {"long first message cut", {std::string(100, 'x')}, nullptr, {}},
      {"open body not json", {"0{"}, "parse open: unexpected end of JSON input", {}},
      {"open body of the wrong type", {R"(0{"pingInterval":"x"})"},
       "parse open: json: cannot unmarshal string into field pingInterval of type int64", {}},
      {"connect refused by the server", {open, R"(44{"message":"nope"})"},
       R"(expected SIO connect ack, got "44{\"message\":\"nope\"}")", {"40"}},
      {"ack that is one character", {open, "4"}, R"(expected SIO connect ack, got "4")", {"40"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cloud.call("POST", "/reset");
    ordered_json frames = ordered_json::array();
    for (const auto& f : row.frames) frames.push_back(f);
    cloud.call("POST", "/raw-script", {{"frames", frames}});
    logs = std::make_shared<LogLines>();
    makeClient(cloud.url() + "/raw/");
    startLink();
    ASSERT_TRUE(waitBackoff(1));
    std::string err = logs->with("ws session ended").at(0)["err"];
    if (row.err != nullptr) {
      EXPECT_EQ(err, row.err);
    } else {
      EXPECT_EQ(err, "expected open frame, got \"" + std::string(80, 'x') + "…\"");
    }
    EXPECT_TRUE(logs->with("ws connected").empty());
    EXPECT_FALSE(client->Connected());
    auto raw = cloud.state()["raw"];
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0]["path"], "/raw/ws/devices/?EIO=4&token=tok-1&transport=websocket");
    EXPECT_EQ(raw[0]["authorization"], "Bearer tok-1");
    ASSERT_TRUE(eventually([&] { return cloud.state()["raw"][0]["received"].size() == row.clientSent.size(); }));
    stopLink();
  }

  // Nobody listening: the dial itself fails.
  logs = std::make_shared<LogLines>();
  makeClient("http://127.0.0.1:1");
  startLink();
  ASSERT_TRUE(waitBackoff(1));
  EXPECT_EQ(logs->with("ws session ended").at(0)["err"], "ws dial: connection refused");
}

TEST_F(WsCloudTest, PlainTextToANonLocalNameSendsNothing) {
  // The name would reach this very server, but only the three local names
  // may carry a token in clear.
  cloud.call("POST", "/raw-script", {{"frames", {"40"}}});
  makeClient(fmt::format("http://cloud.localhost:{}", cloud.port()));
  startLink();
  ASSERT_TRUE(waitBackoff(1));
  EXPECT_EQ(logs->with("ws session ended").at(0)["err"],
            R"(refusing plaintext ws:// to remote host "cloud.localhost" (use https/wss))");
  EXPECT_TRUE(logs->with("ws dial").empty());
  auto state = cloud.state();
  EXPECT_TRUE(state["connections"].empty());
  EXPECT_TRUE(state["raw"].empty());
}

TEST_F(WsCloudTest, TlsVerifiesThePeerAgainstTheTrustStore) {
  tt::TempDir dir;
  TestCertificates certs(dir.path());
  ASSERT_EQ(certs.problem, "");
  FakeCloud tls({"--tls-cert", certs.cert, "--tls-key", certs.key});
  ASSERT_EQ(tls.problem(), "");
  const std::string port = std::to_string(tls.port());
  tls.acceptToken("tok-tls");

  struct Row {
    const char* name;
    std::string base;
    bool trustCa;
    const char* err;  // nullptr: connects
  };
  const Row rows[] = {
      {"trusted certificate naming the host", "https://localhost:" + port, true, nullptr},
      {"certificate from an unknown authority", "https://localhost:" + port, false, "certificate verify failed"},
      {"certificate naming another host", "https://127.0.0.1:" + port, true, "certificate verify failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // OpenSSL's default trust paths honour SSL_CERT_FILE.
    if (row.trustCa) {
      ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
    } else {
      ::setenv("SSL_CERT_FILE", (dir.path() / "none.pem").c_str(), 1);
    }
    logs = std::make_shared<LogLines>();
    Client& c = makeClient(row.base, "tok-tls");
    Received echo;
    c.On("echo", echo.handler());
    startLink();
    if (row.err == nullptr) {
      ASSERT_TRUE(waitConnected());
      tls.call("POST", "/emit", {{"event", "echo"}, {"args", {"over tls"}}});
      ASSERT_TRUE(eventually([&] { return echo.count() == 1; }));
      EXPECT_EQ(tls.state()["connections"].at(0)["authorization"], "Bearer tok-tls");
    } else {
      ASSERT_TRUE(waitBackoff(1));
      std::string err = logs->with("ws session ended").at(0)["err"];
      EXPECT_EQ(err.rfind("ws dial: ", 0), 0u) << err;
      EXPECT_NE(err.find(row.err), std::string::npos) << err;
    }
    stopLink();
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(WsCloudTest, WssGoesThroughTheEnvironmentsProxy) {
  tt::TempDir dir;
  TestCertificates certs(dir.path());
  ASSERT_EQ(certs.problem, "");
  FakeCloud tls({"--tls-cert", certs.cert, "--tls-key", certs.key});
  ASSERT_EQ(tls.problem(), "");
  const std::string port = std::to_string(tls.port());
  tls.acceptToken("tok-proxied");
  ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  // The plain fake cloud doubles as the proxy; it reaches names under
  // "localhost" on this machine.
  ::setenv("HTTPS_PROXY", ("http://user:pw@127.0.0.1:" + std::to_string(cloud.port())).c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");

  Client& c = makeClient("https://cloud.localhost:" + port, "tok-proxied");
  startLink();
  ASSERT_TRUE(waitConnected());
  auto proxied = cloud.state()["proxied"];
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0]["target"], "cloud.localhost:" + port);
  EXPECT_EQ(proxied[0]["authorization"], "Basic dXNlcjpwdw==");
  // The proxy saw only the tunnel; the token went inside TLS.
  EXPECT_EQ(tls.state()["connections"].at(0)["authorization"], "Bearer tok-proxied");
  ASSERT_TRUE(c.Emit("through", 1));
  ASSERT_TRUE(eventually([&] { return tls.state()["events"].size() == 1; }));
  stopLink();

  cloud.call("POST", "/proxy-refuse", {{"on", true}});
  logs = std::make_shared<LogLines>();
  makeClient("https://cloud.localhost:" + port, "tok-proxied");
  startLink();
  ASSERT_TRUE(waitBackoff(1));
  EXPECT_EQ(logs->with("ws session ended").at(0)["err"], "ws dial: proxyconnect: 407 Proxy Authentication Required");
  stopLink();
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(WsCloudTest, StopEndsAConnectedSessionAtOnce) {
  Client& c = makeClient(cloud.url());
  startLink();
  ASSERT_TRUE(waitConnected());
  auto asked = std::chrono::steady_clock::now();
  stopLink();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, scaled(2000ms));
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(logs->with("ws session ended").back()["err"], "context canceled");
  ASSERT_TRUE(eventually([&] { return !cloud.state()["connections"][0]["open"].get<bool>(); }));
}

TEST_F(WsCloudTest, StopDuringAStalledHandshakeReturnsAtOnce) {
  // The bare endpoint sends the open packet and then says nothing: once the
  // client's connect request has arrived, the client is past its dial and
  // waits for the acknowledgement.
  cloud.call("POST", "/raw-script",
             {{"frames", {R"(0{"sid":"stall","upgrades":[],"pingInterval":25000,"pingTimeout":20000})"}}});
  makeClient(cloud.url() + "/raw");
  startLink();
  ASSERT_TRUE(eventually([&] {
    auto raw = cloud.state()["raw"];
    return raw.size() == 1 && raw[0]["received"] == ordered_json::array({"40"});
  }));
  auto asked = std::chrono::steady_clock::now();
  stopLink();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, scaled(2000ms));
  EXPECT_EQ(logs->with("ws session ended").back()["err"], "context canceled");
}

TEST_F(WsCloudTest, SilentConnectionEndsAfterTheReadTimeout) {
  cloud.call("POST", "/raw-script", {{"frames", ordered_json::array()}});
  ClientOptions options;
  options.readTimeout = 300ms;
  makeClient(cloud.url() + "/raw", "tok-1", options);
  startLink();
  ASSERT_TRUE(waitBackoff(1));
  EXPECT_EQ(logs->with("ws session ended").at(0)["err"], "read open: i/o timeout");
}

}  // namespace
}  // namespace tessal::api
