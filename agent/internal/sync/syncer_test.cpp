/*
 * Exercises the Syncer against the fixture's fake link, clock and store: what registration sends,
 * the shape of the observed-state JSON, the 30-second tick loop, coalesced push requests, progress
 * thinning, and device token refresh against a local HTTP server. Two fakes feed canned values: a
 * telemetry collector that can be told to fail, and a compose status source that fails for one
 * instance id. Tests that run the loop on a thread poll with eventually, then wait until the clock
 * has sleepers before checking that nothing more was sent.
 */
#include "agent/internal/sync/syncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/signedmut/test_signer.h"
#include "agent/internal/signedmut/user_keys_dir.h"
#include "agent/internal/store/sqlite.h"
#include "agent/internal/sync/observed_state.h"
#include "agent/internal/sync/sync_test_fixture.h"
#include "tests/support/program_runner.h"
#include "common/json.h"
#include "common/test_http_server.h"

namespace tessal::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Turns a JSON array into strings so ElementsAre can compare contents in order; each element must
// hold a string.
std::vector<std::string> strings(const Value& array) {
  std::vector<std::string> out;
  for (const auto& v : array) out.push_back(v.get<std::string>());
  return out;
}

// Collects member names in the object's own iteration order, so a test can check the order in
// which members are encoded.
std::vector<std::string> keys(const Value& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Returns one fixed sample; setting failing makes Collect return an error, which lets a test check
// that a failed collection skips only telemetry.
class FakeCollector final : public telemetry::Collector {
 public:
  Result<telemetry::Sample> Collect(std::stop_token) override {
    if (failing) return fail("no sample");
    telemetry::Sample s;
    s.CPUUsage = 1.5;
    s.WireguardIP = "10.137.0.9";
    s.LocalIP = "192.168.1.2";
    return s;
  }
  bool failing = false;
};

// The instance id "broken" yields an error, and any other id yields one running "web" service, so
// tests see both outcomes in one push.
class FakeCompose final : public ComposeStatus {
 public:
  Result<std::vector<ServiceStatus>> Status(std::stop_token, const std::string& instanceId) override {
    if (instanceId == "broken") return fail("docker compose ps failed");
    return std::vector<ServiceStatus>{{"web", "p-web-1", "running", "", "nginx:1"}};
  }
};

// ---- Registration ----------------------------------------------------------

class RegisterTest : public SyncerTest {
 protected:
  // A failed ASSERT inside the base SetUp only returns from that call, so HasFatalFailure stops
  // here before a syncer is built on a broken fixture. The compat callback lists "device" before
  // "architecture"; the test then expects that order to survive encoding.
  void SetUp() override {
    SyncerTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    makeSyncer(
        Facts{nullptr, [] { return Value{{"device", "generic-amd64"}, {"architecture", "linux/amd64"}}; }, "amd64"});
  }
  std::filesystem::path keysDir() const { return dir.path() / "user-keys.d"; }
};

// With no pinned user keys, the fingerprints are null and signed-mutation is absent from the
// capabilities; schemaVersion is read from the store's meta.
TEST_F(RegisterTest, PayloadWithoutPinnedKeys) {
  ASSERT_TRUE(db->SetMeta("schema_version", "7"));
  syncer->Reregister();
  auto sent = link.sent("agent:register");
  ASSERT_EQ(sent.size(), 1u);
  const Value& reg = sent[0];
  // A map: members in byte order; the compat record keeps its own order.
  EXPECT_THAT(keys(reg), ElementsAre("agentV2", "agentVersion", "arch", "capabilities", "compat", "deviceId",
                                     "encPublicKey", "features", "hostname", "inventory", "os", "schemaVersion",
                                     "specVersion", "userKeyFingerprints"));
  EXPECT_EQ(reg["deviceId"], kDeviceID);
  EXPECT_EQ(reg["agentVersion"], "linux-abc123");
  EXPECT_EQ(reg["agentV2"], true);
  EXPECT_THAT(strings(reg["capabilities"]),
              ElementsAre("ingress.caddy", "runtime.container", "runtime.compose", "ipc.unix", "progress.v1",
                          "ingress.basic-auth", "enc-key.v1"));
  EXPECT_EQ(reg["specVersion"], "v2.4");
  EXPECT_EQ(reg["os"], "darwin");
  EXPECT_EQ(reg["arch"], "amd64");
  EXPECT_FALSE(reg["hostname"].get<std::string>().empty());
  EXPECT_EQ(json::encode(reg["compat"]), R"({"device":"generic-amd64","architecture":"linux/amd64"})");
  EXPECT_EQ(reg["schemaVersion"], "7");
  EXPECT_TRUE(reg["userKeyFingerprints"].is_null());
  EXPECT_EQ(json::encode(reg["features"]), "[]");
  EXPECT_EQ(json::encode(reg["inventory"]), R"({"cameras":null})");
  std::string pub = reg["encPublicKey"];
  EXPECT_EQ(pub.size(), 44u);
  // A second registration has to carry the same encryption public key, so the device key is
  // created once and reused.
  syncer->Reregister();
  EXPECT_EQ(link.sent("agent:register").back()["encPublicKey"], pub) << "the device key is kept";
}

// Pins one valid key and adds a malformed .pub file. Reloading counts 1 key and 1 problem and
// sends a registration at once, with signed-mutation placed before enc-key.v1. The second half
// checks that while disconnected neither a reload nor Reregister emits anything.
TEST_F(RegisterTest, PinningAKeyWhileConnectedRegistersWithIt) {
  auto signer = signedmut::testing::TestSigner::generate();
  ASSERT_TRUE(signedmut::PinUserKey(keysDir().string(), signer.opensshLine("me@laptop")));
  // Makes sure the directory exists before the malformed file is written into it; this does
  // nothing if the pin already created it.
  std::filesystem::create_directories(keysDir());
  tessal::testsupport::writeText(keysDir() / "broken.pub", "ssh-rsa AAAA");

  ReloadedKeys reloaded = syncer->ReloadUserKeys(keysDir().string());
  EXPECT_EQ(reloaded.count, 1);
  EXPECT_EQ(reloaded.problems.size(), 1u);
  auto sent = link.sent("agent:register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(strings(sent[0]["capabilities"]),
              ElementsAre("ingress.caddy", "runtime.container", "runtime.compose", "ipc.unix", "progress.v1",
                          "ingress.basic-auth", "signed-mutation", "enc-key.v1"));
  EXPECT_THAT(strings(sent[0]["userKeyFingerprints"]), ElementsAre(signer.userKey("").Fingerprint()));
  EXPECT_EQ(log->withMessage("user keys reloaded").at(0)["count"], 1);

  link.setConnected(false);
  EXPECT_EQ(syncer->ReloadUserKeys(keysDir().string()).count, 1);
  syncer->Reregister();
  link.setConnected(true);
  EXPECT_EQ(link.sent("agent:register").size(), 1u) << "nothing is sent while disconnected";
}

// Closing the store takes away the device key. Registration still goes out, but without
// encPublicKey or the enc-key.v1 capability and with an empty schemaVersion, and the key failure
// is logged once.
TEST_F(RegisterTest, WithoutADeviceKeyTheRegistrationStillGoesOut) {
  ASSERT_TRUE(db->Close());
  syncer->Reregister();
  auto sent = link.sent("agent:register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].contains("encPublicKey"));
  EXPECT_EQ(strings(sent[0]["capabilities"]).back(), "ingress.basic-auth");
  EXPECT_EQ(sent[0]["schemaVersion"], "");
  EXPECT_EQ(log->withMessage("ensure enc key").size(), 1u);
}

// ---- Observed state -------------------------------------------------------

TEST(CertStateTest, Cases) {
  // Table of certificate states at a fixed time. Fewer than 14 days left gives "expiring", exactly
  // 14 days gives "active", and now or earlier gives "expired". With no certificate the state is
  // "pending", unless the domain was observed in error, which gives "".
  const Clock::WallTime now = Clock::WallTime(seconds(1'700'000'000));
  struct Row {
    const char* name;
    Clock::WallTime notAfter;
    std::string observed;
    std::string want;
  };
  const Row rows[] = {
      {"13 days left", now + hours(24 * 13), "ready", "expiring"},
      {"exactly 14 days left", now + hours(24 * 14), "ready", "active"},
      {"a second left", now + seconds(1), "ready", "expiring"},
      {"expires now", now, "ready", "expired"},
      {"expired an hour ago", now - hours(1), "ready", "expired"},
      {"no certificate while claiming", {}, "claiming", "pending"},
      {"no certificate while ready", {}, "ready", "pending"},
      {"no certificate after an error", {}, "error", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store::Domain d;
    d.CertNotAfter = row.notAfter;
    d.ObservedStatus = row.observed;
    EXPECT_EQ(certState(d, now), row.want);
  }
}

class ObservedStateTest : public SyncerTest {
 protected:
  // ASSERT here only leaves this helper; the calling test keeps running after a failed upsert. The
  // template id is always "t-" followed by the instance id.
  void addInstance(const std::string& id, const std::string& runtime, const std::string& desired,
                   const std::string& config = "") {
    store::Instance i;
    i.ID = id;
    i.TemplateID = "t-" + id;
    i.Runtime = runtime;
    i.DesiredState = desired;
    i.ConfigJSON = config;
    ASSERT_TRUE(db->UpsertInstance(i));
  }
};

// Builds three instances at 5 s steps, two domains, two bindings, a system setting and active
// work, then checks the whole first push byte for byte. The expected text shows several rules. In
// config, only __input is kept, and the listed secret key is replaced by a marker. Instances that
// were never observed carry no observed fields. The "running" detail is not sent as error_message.
// A cert with 13 days left is "expiring". Only the basic-auth user is sent. The stored power_mode
// "TRUE" is expected as false.
TEST_F(ObservedStateTest, PushCarriesInstancesBindingsDomainsWorkAndSettings) {
  addInstance("inst-a", "container", "installed",
              R"({"image":"x","__input":{"tag":"v1","admin_password":"hunter22"},"__secret_keys":["admin_password"]})");
  ASSERT_TRUE(db->SetObservedState("inst-a", "error", "pull failed"));
  clock.advance(seconds(5));
  addInstance("inst-b", "container", "installed");
  ASSERT_TRUE(db->SetObservedState("inst-b", "running", "kept detail"));
  clock.advance(seconds(5));
  addInstance("inst-c", "compose", "removed");
  ASSERT_TRUE(db->UpsertDomain("a.localhost", ""));
  ASSERT_TRUE(db->SetDomainObserved("a.localhost", "ready", ""));
  ASSERT_TRUE(db->SetDomainCert("a.localhost", clock.now() + hours(24 * 13), "Let's Encrypt"));
  ASSERT_TRUE(db->SetDomainBasicAuth("a.localhost", "me", "$2b$10$abcdefghijklmnopqrstuuJ2V4hYy4J2JjXkqgkzZXzjvq2aD3F6"));
  ASSERT_TRUE(db->UpsertDomain("b.localhost", "pending"));
  ASSERT_TRUE(db->SetDomainObserved("b.localhost", "error", "dns failed"));
  ASSERT_TRUE(db->UpsertBinding({"a.localhost", "inst-a", "web", 0, "", ""}));
  ASSERT_TRUE(db->UpsertBinding({"b.localhost", "", "", 8080, "", ""}));
  ASSERT_TRUE(db->SetSystemSetting("power_mode", "TRUE"));
  rec.setWork(ActiveWork{"inst-a", {}});
  // now is read after both advances. Worked numbers: inst-a was observed 10 s earlier and inst-b 5
  // s earlier, which gives observed_at values of now-10 and now-5.
  const int64_t now = unixSeconds(clock.now());

  start();
  link.connect();
  auto sent = link.sent("agent:observed_state");
  ASSERT_EQ(sent.size(), 1u);
  // Maps: members in byte order.
  const std::string want = fmt::format(
      R"({{"active_work":{{"instance_id":"inst-a","queued":null}},"bindings":[{{"domain":"a.localhost",)"
      R"("instance_id":"inst-a","service":"web"}},{{"domain":"b.localhost","instance_id":"",)"
      R"("local_port":8080,"service":""}}],"deviceId":"dev-1","domains":[{{"basic_auth_user":"me",)"
      R"("cert_issuer":"Let's Encrypt","cert_not_after":{cert},"cert_observed_state":"expiring",)"
      R"("desired_status":"pending","domain":"a.localhost","observed_status":"ready"}},)"
      R"({{"desired_status":"pending","domain":"b.localhost","last_error":"dns failed",)"
      R"("observed_status":"error"}}],)"
      R"("instances":[{{"config":{{"__input":{{"admin_password":"__TESSAL_SECRET_KEEP__","tag":"v1"}}}},)"
      R"("desired_state":"installed","error_message":"pull failed","id":"inst-a","observed_at":{a},)"
      R"("observed_state":"error","runtime":"container","template_id":"t-inst-a"}},)"
      R"({{"desired_state":"installed","id":"inst-b","observed_at":{b},"observed_state":"running",)"
      R"("runtime":"container","template_id":"t-inst-b"}},{{"desired_state":"removed","id":"inst-c",)"
      R"("runtime":"compose","template_id":"t-inst-c"}}],"system":{{"power_mode":false,)"
      R"("security_mode":"v1"}},"timestamp":{now}}})",
      fmt::arg("now", now), fmt::arg("a", now - 10), fmt::arg("b", now - 5),
      fmt::arg("cert", now + 13 * 24 * 3600));
  EXPECT_EQ(json::encode(sent[0]), want);
}

// With nothing stored and an idle reconciler, the push has null bindings and domains, an empty
// instances array, and no active_work member at all.
TEST_F(ObservedStateTest, EmptyStoreAndIdleReconciler) {
  start();
  link.connect();
  auto sent = link.sent("agent:observed_state");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::encode(sent[0]),
            fmt::format(R"({{"bindings":null,"deviceId":"dev-1","domains":null,"instances":[],)"
                        R"("system":{{"power_mode":false,"security_mode":"v1"}},"timestamp":{}}})",
                        unixSeconds(clock.now())));
}

// Only compose instances whose status call succeeds get services_status. The failing "broken"
// instance is logged once, with its id, and omits the member; the container instance never asks.
// The queued list keeps the order it was given.
TEST_F(ObservedStateTest, ComposeInstancesCarryTheirServiceStatus) {
  FakeCompose compose;
  syncer->SetCompose(&compose);
  addInstance("proj", "compose", "installed");
  addInstance("broken", "compose", "installed");
  addInstance("single", "container", "installed");
  rec.setWork(ActiveWork{"", {"proj", "broken"}});
  start();
  link.connect();
  auto sent = link.sent("agent:observed_state");
  ASSERT_EQ(sent.size(), 1u);
  const Value& instances = sent[0]["instances"];
  EXPECT_EQ(json::encode(instances[0]["services_status"]),
            R"([{"service":"web","name":"p-web-1","state":"running","image":"nginx:1"}])");
  EXPECT_FALSE(instances[1].contains("services_status"));
  EXPECT_FALSE(instances[2].contains("services_status"));
  EXPECT_EQ(json::encode(sent[0]["active_work"]), R"({"instance_id":"","queued":["proj","broken"]})");
  ASSERT_EQ(log->withMessage("compose status").size(), 1u);
  EXPECT_EQ(log->withMessage("compose status")[0]["instance"], "broken");
}

// Every ServiceInfo field is encoded, including empty ones. When the callback returns nullopt, the
// next push sends systemd_services as null.
TEST_F(ObservedStateTest, HostServicesGoOutWithEveryKey) {
  std::optional<std::vector<system::ServiceInfo>> listed =
      std::vector<system::ServiceInfo>{{.name = "tessalapp.hostsvc.llm", .activeState = "active"}};
  syncer->SetHostServices([&] { return listed; });
  start();
  link.connect();
  ASSERT_EQ(link.sent("agent:observed_state").size(), 1u);
  EXPECT_EQ(json::encode(link.sent("agent:observed_state")[0]["systemd_services"]),
            R"([{"name":"tessalapp.hostsvc.llm","description":"","load_state":"","active_state":"active",)"
            R"("sub_state":"","unit_file_state":"","fragment_path":""}])");

  listed = std::nullopt;  // nothing loaded
  // PushNow asks the loop thread for an extra push, so the count is polled instead of read at
  // once.
  syncer->PushNow();
  ASSERT_TRUE(eventually([&] { return link.sent("agent:observed_state").size() == 2; }));
  EXPECT_TRUE(link.sent("agent:observed_state")[1]["systemd_services"].is_null());
}

// ---- Loop, ticks and push requests ------------------------------------------

TEST_F(SyncerTest, ConnectSendsRegistrationStateAndTelemetryInOrder) {
  // On connect, registration, state and telemetry go out in that order. The override replaces the
  // wireguard_ip reported by the collector, and the collector's local_ip is kept.
  FakeCollector collector;
  makeSyncer(Facts{&collector, nullptr});
  syncer->SetWireguardIPOverride("10.137.9.9");
  start();
  link.connect();
  EXPECT_THAT(link.sentEvents(), ElementsAre("agent:register", "agent:observed_state", "telemetry"));
  EXPECT_EQ(json::encode(link.sent("telemetry")[0]),
            R"({"cpu_usage":1.5,"wireguard_ip":"10.137.9.9","local_ip":"192.168.1.2",)"
            R"("system":{"agent_version":"linux-abc123"}})");
}

// Nothing is sent at 29 s. At 30 s, telemetry goes before state. Once the collector fails, the
// next tick still pushes state but skips telemetry and logs the skip once.
TEST_F(SyncerTest, TicksPushStateAndTelemetryEvery30Seconds) {
  FakeCollector collector;
  makeSyncer(Facts{&collector, nullptr});
  start();
  advance(seconds(29));
  EXPECT_TRUE(link.sentEvents().empty());
  advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return link.sentEvents().size() == 2; }));
  EXPECT_THAT(link.sentEvents(), ElementsAre("telemetry", "agent:observed_state"));
  EXPECT_EQ(link.sent("telemetry")[0]["wireguard_ip"], "10.137.0.9") << "without an override the detected address stays";

  collector.failing = true;
  advance(seconds(30));
  ASSERT_TRUE(eventually([&] { return link.sent("agent:observed_state").size() == 2; }));
  EXPECT_EQ(link.sent("telemetry").size(), 1u);
  EXPECT_EQ(log->withMessage("telemetry collect skipped").size(), 1u);

  // While the link is down every push is skipped, and nothing is queued.
  link.setConnected(false);
  // The test expects each tick to check the link twice (telemetry and state) and each PushNow to
  // check it once, which gives asked+2 and then asked+3 while disconnected.
  const int asked = link.connectedCalls();
  advance(seconds(30));
  ASSERT_TRUE(eventually([&] { return link.connectedCalls() == asked + 2; }));
  syncer->PushNow();
  ASSERT_TRUE(eventually([&] { return link.connectedCalls() == asked + 3; }));
  link.setConnected(true);
  syncer->PushNow();
  ASSERT_TRUE(eventually([&] { return link.sent("agent:observed_state").size() == 3; }));
  // Waits until the loop is idle on the clock, then gives it a moment, so that any late or queued
  // send would show up in the count. The count of 4 is 1 telemetry plus 3 state pushes.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(link.sentEvents().size(), 4u);
}

TEST_F(SyncerTest, PushRequestsDuringAPushCollapseIntoOne) {
  int observedPushes = 0;
  // onEmit runs while the first state push is being emitted, so the ten PushNow calls land during
  // a push. The test expects them to produce exactly one more push.
  link.onEmit = [&](std::string_view event) {
    if (event != "agent:observed_state") return;
    // Ten requests while the first push is under way.
    if (++observedPushes == 1) {
      for (int i = 0; i < 10; ++i) syncer->PushNow();
    }
  };
  start();
  syncer->PushNow();
  ASSERT_TRUE(eventually([&] { return link.sent("agent:observed_state").size() == 2; }));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(link.sent("agent:observed_state").size(), 2u);
}

// ---- Progress --------------------------------------------------------------

TEST_F(SyncerTest, ProgressStepsWithinAPhaseAreThinnedPerInstance) {
  // Progress for an instance and phase is dropped if it comes less than 2 s after the last one
  // sent. Reaching 100 percent or starting a new phase always goes out, and an empty instance id
  // is never sent. Worked: "creating -1" is sent at 1.5 s, 50 at 3.499 s is dropped, and 60 at 3.5
  // s (exactly 2 s later) is sent.
  const int64_t start = unixSeconds(clock.now());
  syncer->Report("inst-1", "pulling", 10);
  clock.advance(seconds(1));
  syncer->Report("inst-1", "pulling", 20);  // 1 s later, same phase: dropped
  syncer->Report("inst-2", "pulling", 20);  // another instance: sent
  clock.advance(milliseconds(500));
  syncer->Report("inst-1", "pulling", 100);  // 100 always goes out
  syncer->Report("inst-1", "creating", -1);  // a new phase always goes out
  clock.advance(milliseconds(1999));
  syncer->Report("inst-1", "creating", 50);  // dropped
  clock.advance(milliseconds(1));
  syncer->Report("inst-1", "creating", 60);  // 2 s after the last one sent
  syncer->Report("", "pulling", 5);

  std::vector<std::string> seen;
  for (const Value& p : link.sent("agent:install_progress")) {
    seen.push_back(fmt::format("{} {} {}", p["instance_id"].get<std::string>(), p["phase"].get<std::string>(),
                               p["percent"].get<int>()));
  }
  EXPECT_THAT(seen, ElementsAre("inst-1 pulling 10", "inst-2 pulling 20", "inst-1 pulling 100",
                                "inst-1 creating -1", "inst-1 creating 60"));
  const Value first = link.sent("agent:install_progress")[0];
  EXPECT_THAT(keys(first), ElementsAre("deviceId", "instance_id", "percent", "phase", "ts"));
  EXPECT_EQ(first["ts"], start);

  // A report made while disconnected is not remembered as sent, so the report right after
  // reconnecting is not thinned against it.
  link.setConnected(false);
  syncer->Report("inst-3", "pulling", 1);
  link.setConnected(true);
  syncer->Report("inst-3", "pulling", 2);
  EXPECT_EQ(link.sent("agent:install_progress").back()["percent"], 2) << "a report while down is not recorded";
}

// ---- Token refresh ---------------------------------------------------------

TEST_F(SyncerTest, TokenRefreshAtStartAndEvery12Hours) {
  // The server serves the answers in order and then keeps repeating the last one.
  struct Answer {
    int status;
    std::string body;
  };
  std::mutex mu;
  std::vector<Answer> answers = {{200, R"({"device_token":"jwt-2"})"}, {200, R"({"device_token":"jwt-3"})"}};
  tessal::testing::TestHttpServer server([&](const tessal::testing::RecordedRequest&) {
    std::lock_guard lock(mu);
    Answer a = answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    return tessal::testing::httpAnswer(a.status, a.body);
  });
  // The trailing slash checks that the request path comes out as exactly /auth/device/refresh.
  link.baseUrl = server.url() + "/";
  link.SetToken("jwt-1");
  start();
  // The first refresh is expected to be done by the time start() returns.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/auth/device/refresh");
  EXPECT_EQ(request.header("Authorization"), "Bearer jwt-1");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(link.Token(), "jwt-2");
  // refreshAnswers records "token status" pairs that the link was told about.
  EXPECT_EQ(link.refreshAnswers(), std::vector<std::string>{"jwt-1 200"});
  EXPECT_EQ(db->GetMeta("device_jwt").value_or(""), "jwt-2");
  EXPECT_EQ(db->GetMeta("device_jwt_device_id").value_or(""), kDeviceID)
      << "a refreshed token stays this device's at the next start";
  EXPECT_EQ(log->withMessage("device token refreshed").size(), 1u);
  EXPECT_EQ(log->all().find("jwt-2"), std::string::npos) << "the token is never logged";

  // No second refresh one second before 12 hours. At 12 hours it goes out, using the token from
  // the first refresh as bearer.
  advance(hours(12) - seconds(1));
  EXPECT_EQ(server.requests().size(), 1u);
  advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return link.Token() == "jwt-3"; }));
  EXPECT_EQ(server.requests()[1].header("Authorization"), "Bearer jwt-2");
}

// Non-2xx answers are reported to the link with their status. Transport, URL and decode failures
// are not reported. In every row the token stays, nothing is stored, and nothing is logged as
// refreshed. When the same token comes back, it is reported as 200 but not stored again.
TEST_F(SyncerTest, TokenRefreshFailuresKeepTheToken) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string baseUrl;  // empty: the test server
    std::string wantLog;
    std::string wantErr;  // fragment of "err", or empty when not logged
    std::vector<std::string> answered;  // what the link is told of the token
  };
  const Row rows[] = {
      {"refused", 401, R"({"error":"expired"})", "", "token refresh: non-2xx", "", {"jwt-1 401"}},
      {"forbidden", 403, "", "", "token refresh: non-2xx", "", {"jwt-1 403"}},
      {"unavailable", 503, "", "", "token refresh: non-2xx", "", {"jwt-1 503"}},
      {"not json", 200, "<html>", "", "token refresh: decode response", "invalid character", {}},
      {"no token", 200, R"({"device_token":""})", "", "token refresh: decode response", "empty device_token", {}},
      {"plain http to a remote host", 200, R"({"device_token":"x"})", "http://10.255.255.1:9",
       "token refresh: request failed", "refusing", {}},
      {"unparsable url", 200, "", "http://127.0.0.1:port", "token refresh: build request", "invalid", {}},
      {"same token", 200, R"({"device_token":"jwt-1"})", "", "", "", {"jwt-1 200"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tessal::testing::TestHttpServer server(
        [&](const tessal::testing::RecordedRequest&) { return tessal::testing::httpAnswer(row.status, row.body); });
    // Each row gets a fresh log and syncer, so log counts and stored meta are per case.
    log = std::make_shared<CapturedLog>();
    makeSyncer();
    link.baseUrl = row.baseUrl.empty() ? server.url() : row.baseUrl;
    link.SetToken("jwt-1");
    // Runs the loop only until it sleeps, meaning the start-up refresh is finished, and then stops
    // it.
    std::jthread run([&](std::stop_token s) { syncer->Run(s); });
    ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
    run.request_stop();
    run.join();
    EXPECT_EQ(link.Token(), "jwt-1");
    EXPECT_EQ(link.refreshAnswers(), row.answered);
    link.clearRefreshAnswers();
    EXPECT_FALSE(db->GetMeta("device_jwt")) << "nothing stored";
    EXPECT_EQ(log->withMessage("device token refreshed").size(), 0u);
    if (!row.wantLog.empty()) {
      auto lines = log->withMessage(row.wantLog);
      ASSERT_EQ(lines.size(), 1u);
      if (row.status != 200) EXPECT_EQ(lines[0]["status"], row.status);
      if (!row.wantErr.empty()) EXPECT_THAT(lines[0].value("err", ""), HasSubstr(row.wantErr));
    }
  }
}

// The cloud may retire the old token as it hands out the new one: the link
// dials with the new one at once, not only once it is stored. Another
// connection holds the database's write lock, so the write waits.
TEST_F(SyncerTest, TokenRefreshHandsTheTokenToTheLinkBeforeItsSlowWrite) {
  tessal::testing::TestHttpServer server([](const tessal::testing::RecordedRequest&) {
    return tessal::testing::httpAnswer(200, R"({"device_token":"jwt-2"})");
  });
  link.baseUrl = server.url();
  link.SetToken("jwt-1");
  // A second connection takes the write lock with BEGIN IMMEDIATE, so storing the fresh token
  // blocks until COMMIT. The link must still have the new token before that happens.
  auto other = store::sqlite::Connection::open((dir.path() / "state.db").string());
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*other)->exec("BEGIN IMMEDIATE"));
  task = std::jthread([this](std::stop_token stop) { syncer->Run(stop); });

  ASSERT_TRUE(eventually([&] { return link.Token() == "jwt-2"; })) << "the link waited for the write";
  EXPECT_TRUE(log->withMessage("device token refreshed").empty()) << "the write went through the lock";
  ASSERT_TRUE((*other)->exec("COMMIT"));
  ASSERT_TRUE(eventually([&] { return !log->withMessage("device token refreshed").empty(); }))
      << log->all();
  EXPECT_EQ(db->GetMeta("device_jwt").value_or(""), "jwt-2");
}

// A dial the cloud refused for the token asks for a refresh, whose answer
// goes back to the link.
TEST_F(SyncerTest, ARefusedDialAsksForARefreshAndHearsItsAnswer) {
  // The first answer gives jwt-2, and every later answer is 401.
  std::mutex mu;
  std::vector<std::string> answers = {R"({"device_token":"jwt-2"})", "", ""};
  tessal::testing::TestHttpServer server([&](const tessal::testing::RecordedRequest&) {
    std::lock_guard lock(mu);
    std::string body = answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    return tessal::testing::httpAnswer(body.empty() ? 401 : 200, body);
  });
  link.baseUrl = server.url();
  link.SetToken("jwt-1");
  start();
  ASSERT_EQ(server.requests().size(), 1u);
  // A refused dial makes the syncer refresh again. That refresh, sent with jwt-2, gets 401; it is
  // reported as "jwt-2 401", and the token stays jwt-2.
  ASSERT_TRUE(link.refuseToken());
  ASSERT_TRUE(eventually([&] { return link.refreshAnswers().size() == 2; }));
  EXPECT_EQ(link.refreshAnswers(), (std::vector<std::string>{"jwt-1 200", "jwt-2 401"}));
  EXPECT_EQ(server.requests()[1].header("Authorization"), "Bearer jwt-2");
  EXPECT_EQ(link.Token(), "jwt-2");
}

}  // namespace
}  // namespace tessal::sync
