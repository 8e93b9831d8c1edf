// Signed changes end to end inside the process: envelopes signed with a
// throwaway Ed25519 key, template manifests signed by the minisign tool and
// checked against a temporary trust folder, a real store and audit file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/base64.h"
#include "agent/internal/signedmut/test_signer.h"
#include "agent/internal/sync/sync_test_fixture.h"
#include "agent/internal/trust/minisign_tool_for_tests.h"

namespace tessal::sync {
namespace {

using ::testing::HasSubstr;
using namespace testing;
namespace tt = trust::testing;

// A container template whose image tag comes from the user's "tag" value and whose admin_password
// is a secret; the install tests send tag v2 and expect the rendered image to end in ":v2".
constexpr const char* kContainerManifest = R"(metadata:
  version: 1.4.0
spec:
  runtime:
    type: container
    container:
      image: "registry.localhost/app:${cfg.tag}"
      ports: [{host: 8080, container: 80}]
  configSchema:
    - {key: tag, default: stable}
    - {key: admin_password, type: secret}
)";

// A system-runtime template with a host service, used to check that only one instance per template
// may hold that service.
constexpr const char* kHostServiceManifest = R"(metadata:
  version: 0.5.0
spec:
  runtime:
    type: system
    system:
      host_service:
        kind: llm
        binary: ollama
        binary_url: "https://dl.example.localhost/ollama.tgz"
        binary_digest: sha256:00
        archive: tgz
        args: [serve]
)";

// A template whose minSudoLevel is power, so installing it depends on the power_mode setting.
constexpr const char* kPowerManifest = R"(metadata:
  version: 2.0.0
spec:
  minSudoLevel: power
  runtime:
    type: container
    container:
      image: "registry.localhost/power:1"
)";

class RecordingIngress final : public IngressManager {
 public:
  // Counts each reload and always fails, so tests can see that a domain change reloads the proxy
  // and still counts as applied.
  Status Reload(std::stop_token) override {
    ++reloads;
    return fail("caddy reload failed");
  }
  int reloads = 0;
};

class SignedChangeTest : public SyncerTest {
 protected:
  // Order matters here: the trust folder and its environment variable must exist before any
  // manifest is checked, and the user key is pinned before the handlers are registered.
  void SetUp() override {
    SyncerTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    // A minisign key whose public half is the only entry in the trust folder, so only manifests it
    // signs are accepted.
    registry_ = tt::generateKey(dir.path(), "registry");
    trustFolder_ = dir.path() / "trust.d";
    std::filesystem::create_directory(trustFolder_);
    std::filesystem::copy_file(registry_.pub, trustFolder_ / "registry.pub");
    ::setenv("TESSAL_TRUST_DIR", trustFolder_.c_str(), 1);
    signer_ = signedmut::testing::TestSigner::generate();
    // One pinned user key labelled "laptop.pub"; audit actors and log entries report this label.
    syncer->SetSignedMutations(signedmut::Verifier({signer_.userKey("laptop.pub")}), &ingress_);
    registerHandlers();
  }
  // The variable is removed so that later tests do not read this test's folder.
  void TearDown() override { ::unsetenv("TESSAL_TRUST_DIR"); }

  struct SignedManifest {
    std::string b64;
    std::string sigB64;
  };
  SignedManifest signManifest(const std::string& text) {
    // Each manifest gets a new numbered file, so signing one never overwrites an earlier one that
    // a later send may still rely on.
    auto path = dir.path() / ("manifest-" + std::to_string(++manifests_) + ".yaml");
    tt::writeText(path, text);
    std::string sig = tt::signFile(registry_, path, tt::SigForm::Prehashed);
    return {encodeBase64(text), encodeBase64(sig)};
  }

  // Builds an unsigned mutation that is valid for five minutes from the fake clock's now. Each
  // call gets a fresh nonce, so a replay happens only when a test resends an envelope on purpose.
  Value mutation(std::string op, Value params, std::string deviceID = kDeviceID) {
    Value m;
    m["v"] = 1;
    m["device_id"] = std::move(deviceID);
    m["op"] = std::move(op);
    m["params"] = std::move(params);
    m["nonce"] = "nonce-" + std::to_string(++nonces_);
    m["iat"] = unixSeconds(clock.now());
    m["exp"] = unixSeconds(clock.now()) + 300;
    m["key_id"] = "k1";
    return m;
  }

  // Install params carrying a plaintext secret in user_config; the manifest and its signature
  // travel as base64.
  Value installParams(const SignedManifest& manifest, std::string id = "inst-1", std::string templateID = "app") {
    Value p;
    p["instance_id"] = std::move(id);
    p["template_id"] = std::move(templateID);
    p["desired_state"] = "installed";
    p["user_config"] = {{"tag", "v2"}, {"admin_password", "hunter22"}};
    p["manifest_b64"] = manifest.b64;
    p["manifest_sig_b64"] = manifest.sigB64;
    return p;
  }

  // Sends a signed change and gives the result event it was answered with.
  Value send(const Value& m) { return sendEnvelope(signer_.envelope(m)); }
  // Expects exactly one result event per delivery, and returns a null value when there is none so
  // the caller's checks fail instead of crashing.
  Value sendEnvelope(const std::string& envelope) {
    link.clearSent();
    EXPECT_TRUE(link.deliver("agent:signed_mutation", {envelope}));
    auto results = link.sent("agent:signed_mutation_result");
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? Value() : results.back();
  }

  tt::MinisignKey registry_;
  std::filesystem::path trustFolder_;
  signedmut::testing::TestSigner signer_;
  RecordingIngress ingress_;
  int manifests_ = 0;
  int nonces_ = 0;
};

TEST_F(SignedChangeTest, SignedInstallIsStoredTriggeredAuditedAndAnswered) {
  Value m = mutation("instance.upsert", installParams(signManifest(kContainerManifest)));
  Value result = send(m);

  // A map: members in byte order.
  EXPECT_EQ(result.dump(), Value({{"deviceId", kDeviceID}, {"nonce", m["nonce"]}, {"ok", true},
                                  {"op", "instance.upsert"}})
                               .dump());
  auto row = db->GetInstance("inst-1");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->TemplateID, "app");
  EXPECT_EQ(row->Runtime, "container");
  EXPECT_EQ(row->Version, "1.4.0");
  EXPECT_EQ(row->DesiredState, "installed");
  // The stored config holds the rendered spec and the user's input under "__input", with the
  // secret in plaintext; only observed-state reports mask it.
  auto spec = nlohmann::json::parse(row->ConfigJSON);
  EXPECT_EQ(spec["image"], "registry.localhost/app:v2");
  EXPECT_EQ(spec["__input"]["admin_password"], "hunter22");
  // One successful change wakes the reconciler exactly once.
  EXPECT_EQ(rec.triggers(), 1);

  auto lines = auditLines();
  ASSERT_FALSE(lines.empty());
  const auto& entry = lines.back();
  EXPECT_EQ(entry["op"], "security.signed_mutation.ok");
  EXPECT_EQ(entry["actor"], "user:laptop.pub");
  EXPECT_EQ(entry["target"], "instance.upsert");
  EXPECT_EQ(entry["result"], "ok");
  // The audit entry keeps only the nonce as params, never user_config.
  EXPECT_EQ(entry["params"], nlohmann::json({{"nonce", m["nonce"]}}));
  EXPECT_EQ(entry["params_summary"], "instance.upsert");
  EXPECT_FALSE(entry.contains("error"));
  ASSERT_EQ(log->withMessage("signed mutation applied").size(), 1u);
  EXPECT_EQ(log->withMessage("signed mutation applied")[0]["key"], "laptop.pub");
}

TEST_F(SignedChangeTest, ReinstallKeepsStoredSecretForTheKeepSentinel) {
  SignedManifest manifest = signManifest(kContainerManifest);
  ASSERT_EQ(send(mutation("instance.upsert", installParams(manifest)))["ok"], true);
  Value again = installParams(manifest);
  // The keep sentinel stands for the stored secret: the tag changes to v3 while admin_password
  // keeps its earlier value.
  again["user_config"] = {{"tag", "v3"}, {"admin_password", "__TESSAL_SECRET_KEEP__"}};
  ASSERT_EQ(send(mutation("instance.upsert", again))["ok"], true);
  auto spec = nlohmann::json::parse(db->GetInstance("inst-1")->ConfigJSON);
  EXPECT_EQ(spec["image"], "registry.localhost/app:v3");
  EXPECT_EQ(spec["__input"]["admin_password"], "hunter22");
}

TEST_F(SignedChangeTest, RefusedChangesStoreNothingAndAreAuditedWithTheirCode) {
  SignedManifest manifest = signManifest(kContainerManifest);
  // The first install succeeds, so its nonce is recorded; resending its envelope is the replay
  // row.
  Value first = mutation("instance.upsert", installParams(manifest, "inst-1"));
  ASSERT_EQ(send(first)["ok"], true);

  struct Row {
    const char* name;
    std::string envelope;
    std::string op;
    std::string nonce;
    std::string reason;
    std::string actor;
  };
  Value foreign = mutation("instance.upsert", installParams(manifest, "inst-foreign"), "dev-other");
  Value late = mutation("instance.upsert", installParams(manifest, "inst-late"));
  // Issued 4000 s before now and expired 3700 s before now, so the whole validity window lies in
  // the past.
  late["iat"] = unixSeconds(clock.now()) - 4000;
  late["exp"] = unixSeconds(clock.now()) - 3700;
  // Signed with a key that was never pinned, so no key label exists and the audit actor is plain
  // "user".
  auto stranger = signedmut::testing::TestSigner::generate();
  Value unsigned_ = mutation("instance.upsert", installParams(manifest, "inst-stranger"));
  Value tampered = mutation("instance.upsert", installParams(manifest, "inst-tampered"));
  std::string tamperedEnvelope = signer_.envelope(tampered);
  // "inst-tampered" and "inst-tampere2" are both 13 characters long, so the envelope stays
  // well-formed with the same shape and only the signature check fails.
  tamperedEnvelope.replace(tamperedEnvelope.find("inst-tampered"), 13, "inst-tampere2");
  const Row rows[] = {
      {"replayed nonce", signer_.envelope(first), "instance.upsert", first["nonce"], "deny_replay",
       "user:laptop.pub"},
      {"another device", signer_.envelope(foreign), "instance.upsert", foreign["nonce"], "deny_device_mismatch",
       "user:laptop.pub"},
      {"expired", signer_.envelope(late), "instance.upsert", late["nonce"], "deny_expired", "user:laptop.pub"},
      {"key not pinned", stranger.envelope(unsigned_), "instance.upsert", unsigned_["nonce"], "deny_untrusted_key",
       "user"},
      {"changed after signing", tamperedEnvelope, "instance.upsert", tampered["nonce"], "deny_sig", "user:laptop.pub"},
      {"not json", "{\"mutation\":", "", "", "deny_malformed", "user"},
  };
  // Each refusal must answer with its reason code as the error, trigger nothing and audit a denial
  // without params.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int triggersBefore = rec.triggers();
    Value result = sendEnvelope(row.envelope);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], row.reason);
    EXPECT_EQ(result["op"], row.op);
    EXPECT_EQ(result["nonce"], row.nonce);
    EXPECT_EQ(rec.triggers(), triggersBefore);
    auto entry = auditLines().back();
    EXPECT_EQ(entry["op"], "security.signed_mutation." + row.reason);
    EXPECT_EQ(entry["actor"], row.actor);
    EXPECT_EQ(entry["result"], "denied");
    // The audit error holds the longer message, which must contain the reason code.
    EXPECT_THAT(entry.value("error", ""), HasSubstr(row.reason));
    EXPECT_FALSE(entry.contains("params"));
  }
  // Only the first install is stored; none of the refused changes wrote a row.
  auto all = db->ListInstances();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().ID, "inst-1");
  // One rejection warning is logged per row.
  EXPECT_EQ(log->withMessage("signed mutation rejected").size(), std::size(rows));
}

TEST_F(SignedChangeTest, WithoutPinnedKeysEveryChangeIsRefused) {
  // The reload leaves zero keys pinned, so the no-keys path runs even though a signer exists.
  syncer->ReloadUserKeys((dir.path() / "no-keys.d").string());
  Value m = mutation("domain.delete", {{"domain", "a.localhost"}});
  Value result = send(m);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "device has no pinned user keys");
  // The op and nonce come from peeking the unverified envelope.
  EXPECT_EQ(result["nonce"], m["nonce"]);
  EXPECT_EQ(result["op"], "domain.delete");
  auto entry = auditLines().back();
  EXPECT_EQ(entry["op"], "security.signed_mutation.deny_untrusted_key");
  EXPECT_EQ(entry["actor"], "user");
  EXPECT_EQ(entry["error"], "no user keys pinned");
  EXPECT_EQ(entry["target"], "domain.delete");
}

TEST_F(SignedChangeTest, NoArgumentsIsIgnored) {
  link.clearSent();
  ASSERT_TRUE(link.deliver("agent:signed_mutation", {}));
  // Nothing is answered and nothing is audited for an empty delivery.
  EXPECT_TRUE(link.sentEvents().empty());
  EXPECT_TRUE(auditLines().empty());
}

TEST_F(SignedChangeTest, OperationsApplyOrFailWithTheirMessage) {
  // A known domain and an instance exist before any row runs, so update and delete rows have
  // targets.
  ASSERT_TRUE(db->UpsertDomain("known.localhost", "ready"));
  store::Instance existing;
  existing.ID = "inst-9";
  existing.TemplateID = "t";
  existing.Runtime = "container";
  existing.DesiredState = "installed";
  existing.ConfigJSON = R"({"image":"x"})";
  ASSERT_TRUE(db->UpsertInstance(existing));

  struct Row {
    const char* name;
    std::string op;
    Value params;
    std::string wantError;  // empty: applied
    std::function<void()> check;
  };
  // Rows run in order, and later ones rely on earlier ones: the clear follows the set,
  // binding.delete follows binding.upsert, and domain.delete of new.localhost follows its upsert.
  const Row rows[] = {
      {"domain.upsert stores pending and reloads the proxy", "domain.upsert", {{"domain", "new.localhost"}}, "",
       [&] {
         auto domains = db->ListDomains();
         ASSERT_TRUE(domains);
         auto it = std::find_if(domains->begin(), domains->end(), [](auto& d) { return d.Domain == "new.localhost"; });
         ASSERT_NE(it, domains->end());
         // With no desired status in the params, the stored status is "pending".
         EXPECT_EQ(it->DesiredStatus, "pending");
         // The reload fails in RecordingIngress, yet the change still counts as applied.
         EXPECT_EQ(ingress_.reloads, 1);
       }},
      {"domain.upsert without domain", "domain.upsert", Value::object(), "domain", nullptr},
      {"params of the wrong type", "domain.delete", {{"domain", 7}}, "invalid params for domain.delete", nullptr},
      {"params missing", "domain.delete", nullptr, "invalid params for domain.delete", nullptr},
      {"domain.delete without domain", "domain.delete", Value::object(), "invalid params for domain.delete", nullptr},
      {"basic auth with a short password", "domain.set_basic_auth",
       {{"domain", "known.localhost"}, {"username", "me"}, {"password", "short"}},
       "password must be at least 8 characters", nullptr},
      {"basic auth set", "domain.set_basic_auth",
       {{"domain", "known.localhost"}, {"username", "me"}, {"password", "long enough pw"}}, "",
       [&] {
         auto domains = db->ListDomains();
         ASSERT_TRUE(domains);
         EXPECT_EQ(domains->front().BasicAuthUser, "me");
         // Only a hash, beginning with the checked prefix, is stored, never the password.
         EXPECT_THAT(domains->front().BasicAuthHash, ::testing::StartsWith("$2"));
       }},
      {"basic auth cleared ignores the credentials", "domain.set_basic_auth",
       {{"domain", "known.localhost"}, {"clear", true}, {"username", "bad user!"}, {"password", "x"}}, "",
       [&] { EXPECT_EQ(db->ListDomains()->front().BasicAuthUser, ""); }},
      {"basic auth on an unknown domain", "domain.set_basic_auth",
       {{"domain", "nope.localhost"}, {"clear", true}}, "not found", nullptr},
      {"binding.upsert", "binding.upsert", {{"domain", "known.localhost"}, {"local_port", 8080}}, "",
       [&] {
         auto bindings = db->ListBindings();
         ASSERT_TRUE(bindings);
         ASSERT_EQ(bindings->size(), 1u);
         EXPECT_EQ(bindings->front().LocalPort, 8080);
         // The binding's mode comes back from the store as "root" even though the change gives
         // none.
         EXPECT_EQ(bindings->front().Mode, "root");
       }},
      {"binding.delete", "binding.delete", {{"domain", "known.localhost"}}, "",
       [&] { EXPECT_TRUE(db->ListBindings()->empty()); }},
      {"set_state stopped", "instance.set_state", {{"instance_id", "inst-9"}, {"desired_state", "stopped"}}, "",
       [&] { EXPECT_EQ(db->GetInstance("inst-9")->DesiredState, "stopped"); }},
      {"set_state removed", "instance.set_state", {{"instance_id", "inst-9"}, {"desired_state", "removed"}},
       "desired_state must be 'installed' or 'stopped', got \"removed\"", nullptr},
      {"instance.delete of an unknown id", "instance.delete", {{"instance_id", "ghost"}}, "not found", nullptr},
      {"instance.delete", "instance.delete", {{"instance_id", "inst-9"}}, "",
       [&] { EXPECT_EQ(db->GetInstance("inst-9")->DesiredState, "removed"); }},
      {"domain.delete", "domain.delete", {{"domain", "new.localhost"}}, "",
       [&] { EXPECT_EQ(db->ListDomains()->size(), 1u); }},
      {"upsert without signed manifest", "instance.upsert",
       {{"instance_id", "i"}, {"template_id", "t"}, {"manifest_b64", "bm90IGJhc2U2NA=="}},
       "signed manifest (manifest_b64 + manifest_sig_b64) is required", nullptr},
      {"upsert without ids", "instance.upsert", {{"template_id", "t"}}, "instance_id and template_id are required",
       nullptr},
      {"upsert with bad base64", "instance.upsert",
       {{"instance_id", "i"}, {"template_id", "t"}, {"manifest_b64", "!!"}, {"manifest_sig_b64", "AA=="}},
       "manifest_b64 not valid base64: not valid base64", nullptr},
      {"upsert with a manifest signed by nobody trusted", "instance.upsert",
       {{"instance_id", "i"}, {"template_id", "t"}, {"manifest_b64", "bWFuaWZlc3Q="}, {"manifest_sig_b64", "c2ln"}},
       "manifest signature rejected: ", nullptr},
      {"unknown op", "instance.reboot", {{"instance_id", "inst-9"}}, "unsupported op instance.reboot", nullptr},
  };
  // Every row is audited under the pinned key's label. Applied rows trigger once, while failed
  // rows trigger nothing and audit the same error they answer with.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int triggersBefore = rec.triggers();
    Value result = send(mutation(row.op, row.params));
    auto entry = auditLines().back();
    EXPECT_EQ(entry["actor"], "user:laptop.pub");
    EXPECT_EQ(entry["target"], row.op);
    if (row.wantError.empty()) {
      EXPECT_EQ(result["ok"], true) << result.dump();
      EXPECT_EQ(rec.triggers(), triggersBefore + 1);
      EXPECT_EQ(entry["op"], "security.signed_mutation.ok");
      if (row.check) row.check();
    } else {
      EXPECT_EQ(result["ok"], false);
      EXPECT_THAT(result.value("error", ""), HasSubstr(row.wantError));
      EXPECT_EQ(rec.triggers(), triggersBefore);
      EXPECT_EQ(entry["op"], "security.signed_mutation.error");
      EXPECT_EQ(entry["result"], "error");
      // The audit error and the answered error must be the same text.
      EXPECT_EQ(entry["error"], result["error"]);
    }
  }
}

TEST_F(SignedChangeTest, OneHostServicePerTemplate) {
  SignedManifest manifest = signManifest(kHostServiceManifest);
  ASSERT_EQ(send(mutation("instance.upsert", installParams(manifest, "llm-1", "ollama")))["ok"], true);
  EXPECT_EQ(db->GetInstance("llm-1")->Runtime, "system");

  // A second instance of the same template is refused, and the message names the instance that
  // already holds the host service.
  Value second = send(mutation("instance.upsert", installParams(manifest, "llm-2", "ollama")));
  EXPECT_EQ(second["error"],
            "host-service \"ollama\" is already installed on this device (instance llm-1); remove it before "
            "installing another");
  EXPECT_FALSE(db->GetInstance("llm-2"));

  // A removal under another id of the same template passes, and so does a re-install under the
  // holder's own id.
  Value removal = installParams(manifest, "llm-2", "ollama");
  removal["desired_state"] = "removed";
  EXPECT_EQ(send(mutation("instance.upsert", removal))["ok"], true);
  EXPECT_EQ(send(mutation("instance.upsert", installParams(manifest, "llm-1", "ollama")))["ok"], true)
      << "a re-install under the same id passes";

  // A system runtime without a host service is refused outright.
  SignedManifest bare = signManifest("spec:\n  runtime:\n    type: system\n    system: {}\n");
  EXPECT_EQ(send(mutation("instance.upsert", installParams(bare, "llm-3", "bare")))["error"],
            "system-runtime templates are not supported on this device");
}

// A signed install still names engine objects by its id: one that would
// meet the agent's own, or is no plain name, is refused and stores nothing.
TEST_F(SignedChangeTest, InstallsUnderIdsNotOfTheOneFormAreRefused) {
  SignedManifest manifest = signManifest(kContainerManifest);
  // "caddy" would clash with the name of one of the agent's objects, and ".." breaks the allowed
  // pattern.
  const std::pair<std::string, std::string> rows[] = {
      {"caddy", R"(invalid instance id "caddy": "tessal-caddy" is the name of one of the agent's own objects)"},
      {"..", R"(invalid instance id "..": use 1 to 63 lower-case letters, digits and "-", not beginning with "-")"},
  };
  for (const auto& [id, refusal] : rows) {
    SCOPED_TRACE(id);
    EXPECT_EQ(send(mutation("instance.upsert", installParams(manifest, id)))["error"], refusal);
  }
  // Neither refused id stored a row.
  auto all = db->ListInstances();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(SignedChangeTest, PowerTemplatesNeedPowerMode) {
  SignedManifest manifest = signManifest(kPowerManifest);
  const std::string refusal = "this template requires Power Mode — unlock it in the device settings first";
  EXPECT_EQ(send(mutation("instance.upsert", installParams(manifest, "p1", "power")))["error"], refusal) << "unset";
  // Only the exact text "true" turns Power Mode on, so these values are refused just like an unset
  // one.
  for (const char* value : {"false", "TRUE", "1"}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(db->SetSystemSetting("power_mode", value));
    EXPECT_EQ(send(mutation("instance.upsert", installParams(manifest, "p1", "power")))["error"], refusal);
  }
  ASSERT_TRUE(db->SetSystemSetting("power_mode", "true"));
  EXPECT_EQ(send(mutation("instance.upsert", installParams(manifest, "p1", "power")))["ok"], true);
  EXPECT_TRUE(db->GetInstance("p1"));
}

// The proxy reload is the one step that may wait on a peer: it is bounded so
// a hung reload cannot hold up the link's reader for good.
TEST_F(SignedChangeTest, AHungReloadIsCutOffAfter30Seconds) {
  class HungIngress final : public IngressManager {
   public:
    // Blocks until its stop token is requested, since the predicate never holds, so only the
    // deadline or the fixture stop can end it.
    Status Reload(std::stop_token stop) override {
      entered = true;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      return fail("reload cut off");
    }
    std::atomic<bool> entered{false};
  } hung;
  // The key is pinned again with the hung ingress, and the handlers are registered again so they
  // use it.
  syncer->SetSignedMutations(signedmut::Verifier({signer_.userKey("laptop.pub")}), &hung);
  registerHandlers();
  std::string envelope = signer_.envelope(mutation("domain.upsert", {{"domain", "slow.localhost"}}));
  link.clearSent();
  // Delivered on its own thread, so this thread can advance the fake clock while the reload
  // blocks.
  std::jthread reader([&] { link.deliver("agent:signed_mutation", {envelope}); });
  // Should the bound fail, the agent's own stop still ends the reload, so the
  // test fails rather than hangs.
  struct ReleaseOnExit {
    std::stop_source& stop;
    // Declared after the reader thread, so it is destroyed first and stops the reload before the
    // jthread joins.
    ~ReleaseOnExit() { stop.request_stop(); }
  } release{handlersStop};
  // Waits until the reload has started and the deadline is sleeping on the fake clock, so that
  // clock advances reach it.
  ASSERT_TRUE(eventually([&] { return hung.entered.load() && clock.sleepers() > 0; }));
  // At 29 seconds the deadline has not passed; the short real sleep gives the reader time to
  // answer if it wrongly would.
  clock.advance(std::chrono::seconds(29));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(link.sent("agent:signed_mutation_result").empty());
  // The thirtieth second reaches the bound, the stop ends the reload and the change is answered.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return !link.sent("agent:signed_mutation_result").empty(); }));
  EXPECT_EQ(link.sent("agent:signed_mutation_result")[0]["ok"], true) << "the reload's result is ignored";
  // The domain was written before the reload, so the reconciler is triggered once.
  EXPECT_EQ(rec.triggers(), 1);
}

}  // namespace
}  // namespace tessal::sync
