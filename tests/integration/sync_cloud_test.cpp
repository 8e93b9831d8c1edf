// The agent's cloud link end to end: the real agent binary against the fake
// cloud (socket.io 4, tests/cloud) and the real dockerd. The cloud relays a
// signed install of a container template (manifest signed by the minisign
// tool with a throwaway key in a temporary trust folder; envelope signed with
// Node's own Ed25519 by a key pinned in the agent's user-keys.d); the agent
// answers, runs the container and reports it in "agent:observed_state". A
// replayed change is refused with its code and audited; the device token is
// refreshed when the link starts.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent/internal/credstore/file_credential_store.h"
#include "common/base64.h"
#include "agent/internal/store/store.h"
#include "agent/internal/trust/minisign_tool_for_tests.h"
#include "common/clock.h"
#include "common/json.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/docker_names.h"
#include "tests/integration/fake_cloud.h"

namespace tessal {
namespace {

namespace fs = std::filesystem;
namespace tt = trust::testing;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::AgentProcess;
using testing::FakeCloud;
using testing::scaled;

using testing::kDockerSocket;
constexpr const char* kDeviceID = "dev-sync";

// Generates an Ed25519 key pair and signs one install change with it, the
// way a dashboard does (canonical JSON: members sorted, integers only).
// Prints {"openssh": "...", "envelope": {...}}.
constexpr const char* kSignScript = R"JS(
'use strict';
const crypto = require('crypto');
const [deviceId, instanceId, manifestB64, sigB64, nonce] = process.argv.slice(2);
function canonical(v) {
  if (v === null || typeof v === 'boolean' || typeof v === 'string') return JSON.stringify(v);
  if (typeof v === 'number') return String(v);
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  return '{' + Object.keys(v).sort().map((n) => JSON.stringify(n) + ':' + canonical(v[n])).join(',') + '}';
}
const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
function sshString(buf) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(buf.length);
  return Buffer.concat([len, buf]);
}
const blob = Buffer.concat([sshString(Buffer.from('ssh-ed25519')), sshString(raw)]);
const now = Math.floor(Date.now() / 1000);
const mutation = {
  v: 1, device_id: deviceId, op: 'instance.upsert', nonce, iat: now - 5, exp: now + 295, key_id: 'node-key',
  params: { instance_id: instanceId, template_id: 'busybox', desired_state: 'installed',
            user_config: { greeting: 'hello' }, manifest_b64: manifestB64, manifest_sig_b64: sigB64 },
};
const sig = crypto.sign(null, Buffer.from(canonical(mutation), 'utf8'), privateKey);
process.stdout.write(JSON.stringify({
  openssh: 'ssh-ed25519 ' + blob.toString('base64') + ' node@test',
  envelope: { mutation, sig_b64: sig.toString('base64'), signer_pubkey_b64: raw.toString('base64') },
}));
)JS";

// Runs the docker tool against the test's engine; its output trimmed.
tt::RunResult docker(std::vector<std::string> args, const fs::path& scratch) {
  args.insert(args.begin(), {"docker", "-H", std::string("unix://") + kDockerSocket});
  tt::RunResult r = tt::runProgram(args, scratch);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

using testsupport::eventually;

// SetUp prepares the image, keys, signed envelope and agent.yml before any agent exists; each test
// then calls startAgent, and TearDown stops the agent only if the test has not already stopped it,
// then removes the container and image.
class SyncCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent binary's path comes from the environment; without it nothing can run, so SetUp
    // stops here.
    const char* bin = std::getenv("TESSAL_AGENT_BIN");
    ASSERT_NE(bin, nullptr) << "TESSAL_AGENT_BIN not set";
    bin_ = bin;
    // A zero exit from `docker version` means the engine answers on kDockerSocket; the fake cloud
    // must also report no start-up problem.
    ASSERT_EQ(docker({"version"}, scratch_.path()).status, 0) << "no Docker engine";
    ASSERT_TRUE(cloud_.problem().empty()) << cloud_.problem();

    home_ = scratch_.path() / "home";
    // The agent's data folder under the scratch HOME; the test later reads audit.log and agent.db
    // from here, so it must match where the agent writes.
    dataDir_ = home_ / "Library" / "Application Support" / "tessal";
    fs::create_directories(dataDir_ / "user-keys.d");
    credentialsDir_ = scratch_.path() / "credentials";
    trustDir_ = scratch_.path() / "trust.d";
    fs::create_directories(trustDir_);
    // The process id makes the instance and image names unique per run; TearDown removes the
    // container "tessal-" + instanceID_ and image_ by these names.
    instanceID_ = "sync-" + std::to_string(getpid());
    image_ = "tessal-test/sync-" + std::to_string(getpid()) + ":1";

    // A fixture script builds a small image tagged image_, which the manifest below names as the
    // container to run.
    auto made = tt::runProgram(
        {testing::dockerFixture("make-busybox-image").string(), image_},
        scratch_.path());
    ASSERT_EQ(made.status, 0) << made.err;

    // The template registry's key, trusted through TESSAL_TRUST_DIR.
    auto registry = tt::generateKey(scratch_.path(), "registry");
    // The registry's public key goes into trustDir_, which the agent receives as TESSAL_TRUST_DIR,
    // so only manifests signed with this throwaway key verify.
    fs::copy_file(registry.pub, trustDir_ / "registry.pub");
    // Doubled braces are fmt's escape for literal braces, so the YAML holds `env: {GREETING:
    // "${cfg.greeting}"}`; the agent fills the placeholder from user_config, and the test expects
    // GREETING=hello in the container.
    const std::string manifest = fmt::format(
        "metadata:\n  version: 1.0.0\nspec:\n  runtime:\n    type: container\n    container:\n"
        "      image: \"{}\"\n      env: {{GREETING: \"${{cfg.greeting}}\"}}\n"
        "  configSchema:\n    - {{key: greeting, default: hi}}\n",
        image_);
    tt::writeText(scratch_.path() / "manifest.yaml", manifest);
    const std::string sig = tt::signFile(registry, scratch_.path() / "manifest.yaml", tt::SigForm::Prehashed);

    // The user's key and the signed change, from Node.
    tt::writeText(scratch_.path() / "sign.js", kSignScript);
    // The argument order must match the script's destructuring: device id, instance id, manifest
    // and signature in base64, then a nonce derived from instanceID_ so each run's nonce is new.
    auto node = tt::runProgram({"node", (scratch_.path() / "sign.js").string(), kDeviceID, instanceID_,
                                encodeBase64(manifest), encodeBase64(sig), "nonce-" + instanceID_},
                               scratch_.path());
    ASSERT_EQ(node.status, 0) << node.err;
    auto signed_ = json::parse(node.out);
    ASSERT_TRUE(signed_) << node.out;
    // The envelope is kept whole because the test emits the identical object twice: once to
    // install, once as a replay.
    envelope_ = (*signed_)["envelope"];
    // The agent identifies the signer by this file; the replay's audit entry names the actor as
    // "user:node.pub".
    tt::writeText(dataDir_ / "user-keys.d" / "node.pub", (*signed_)["openssh"].get<std::string>() + "\n");
    // A malformed key file beside the good one: the agent must skip it with "user key skipped" and
    // register exactly one fingerprint.
    tt::writeText(dataDir_ / "user-keys.d" / "broken.pub", "ssh-rsa AAAAB3NzaC1yc2E\n");

    // The install token and the fake cloud's URL; with both set the agent opens the link, and the
    // second test drops the URL to show it does not.
    tt::writeText(dataDir_ / "agent.yml",
                  fmt::format("server:\n  url: {}\n  deviceId: {}\n  authToken: install-token-1\n"
                              "ingress:\n  disabled: true\n",
                              cloud_.url(), kDeviceID));
  }

  void TearDown() override {
    // The agent is signalled only if it was started and the test has not already stopped it and
    // checked its exit.
    if (agent_ && !stopped_) {
      agent_->signal(SIGTERM);
      (void)agent_->waitExit(scaled(10s));
      if (HasFailure()) std::cerr << "agent stderr:\n" << agent_->stderrText() << '\n';
    }
    if (HasFailure()) std::cerr << "fake cloud stderr:\n" << cloud_.stderrText() << '\n';
    (void)docker({"rm", "-f", "tessal-" + instanceID_}, scratch_.path());
    (void)docker({"rmi", "-f", image_}, scratch_.path());
  }

  void startAgent() {
    // HOME points at the scratch home so the agent's data folder resolves to dataDir_; the
    // credential and trust folders are the test's own.
    agent_.emplace(bin_, std::vector<std::string>{"--docker-socket", kDockerSocket},
                   AgentProcess::Env{{"HOME", home_.string()},
                                     {"TESSAL_CREDENTIALS_DIR", credentialsDir_.string()},
                                     {"TESSAL_TRUST_DIR", trustDir_.string()},
                                     {"TESSAL_LOG_LEVEL", std::nullopt},
                                     {"DOCKER_HOST_SOCKET", std::nullopt},
                                     {"TESSAL_HOST_GATEWAY", std::nullopt}});
    // An ASSERT here returns only from startAgent, so each caller checks HasFatalFailure right
    // after.
    ASSERT_TRUE(agent_->started());
  }

  // The first argument of each event of that name the cloud received.
  std::vector<ordered_json> received(const std::string& event) {
    // Keeps the agent's standard error drained while the test polls.
    (void)agent_->waitForLine("\n", 1ms);
    std::vector<ordered_json> out;
    // Each call takes a fresh snapshot of the fake cloud's state, so eventually() sees events as
    // they arrive; events without arguments are skipped.
    const ordered_json state = cloud_.state();
    for (const auto& e : state["events"]) {
      if (e["event"] == event && e.contains("args") && !e["args"].empty()) out.push_back(e["args"][0]);
    }
    return out;
  }

  // Returns the answer at `index` among answers carrying `nonce`, in arrival order (0 the first, 1
  // the replay's), or nullopt until that many have arrived, which suits polling.
  std::optional<ordered_json> resultFor(const std::string& nonce, size_t index) {
    std::vector<ordered_json> results;
    for (auto& r : received("agent:signed_mutation_result")) {
      if (r["nonce"] == nonce) results.push_back(r);
    }
    if (results.size() <= index) return std::nullopt;
    return results[index];
  }

  // Lines that do not parse as JSON are skipped; a missing audit.log yields an empty list.
  std::vector<ordered_json> auditLines() {
    std::ifstream in(dataDir_ / "audit.log");
    std::vector<ordered_json> out;
    for (std::string line; std::getline(in, line);) {
      if (auto doc = json::parse(line)) out.push_back(std::move(*doc));
    }
    return out;
  }

  // Members are destroyed in reverse order, so agent_ goes before scratch_ and cloud_ that it
  // depends on.
  FakeCloud cloud_;
  tt::TempDir scratch_;
  std::string bin_;
  fs::path home_, dataDir_, credentialsDir_, trustDir_;
  std::string instanceID_, image_;
  ordered_json envelope_;
  std::optional<AgentProcess> agent_;
  // Set by a test that has signalled the agent and checked its exit itself, so TearDown does not
  // signal it again.
  bool stopped_ = false;
};

TEST_F(SyncCloudTest, SignedInstallRunsTheContainerAndReplayIsRefused) {
  startAgent();
  // The fatal failure of an ASSERT inside startAgent is seen only here.
  ASSERT_FALSE(HasFatalFailure());

  // The link: token exchange, refresh at the syncer's start, registration.
  ASSERT_TRUE(eventually([&] { return !received("agent:register").empty(); }, 20s)) << "no agent:register";
  ordered_json reg = received("agent:register")[0];
  EXPECT_EQ(reg["deviceId"], kDeviceID);
  // The machine's architecture in the engine's own names.
  tt::RunResult engineArch = docker({"version", "--format", "{{.Server.Arch}}"}, scratch_.path());
  ASSERT_EQ(engineArch.status, 0) << engineArch.err;
  EXPECT_EQ(reg["arch"], engineArch.out);
  EXPECT_EQ(reg["compat"]["architecture"], "linux/" + engineArch.out);
  ASSERT_EQ(reg["userKeyFingerprints"].size(), 1u);
  EXPECT_NE(std::find(reg["capabilities"].begin(), reg["capabilities"].end(), "signed-mutation"),
            reg["capabilities"].end());
  ASSERT_TRUE(eventually([&] { return !received("telemetry").empty(); }, 10s)) << "no telemetry";
  EXPECT_FALSE(received("telemetry")[0]["system"]["agent_version"].get<std::string>().empty());
  ASSERT_TRUE(agent_->waitForLine("device token refreshed", scaled(10s))) << "token not refreshed";
  EXPECT_TRUE(agent_->waitForLine("\"user key skipped\"", 10ms)) << "the broken key file is not reported";
  // The fake cloud records REST calls in order: first the install-token exchange, then the refresh
  // sent with the device token from that exchange.
  const ordered_json rest = cloud_.state()["rest"];
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest[0]["path"], "/auth/rpi-device");
  EXPECT_EQ(rest[1]["path"], "/auth/device/refresh");
  EXPECT_EQ(rest[1]["headers"]["authorization"], "Bearer device-token-1");

  // The signed install.
  const std::string nonce = envelope_["mutation"]["nonce"];
  // The fake cloud's /emit endpoint relays this event with the envelope as its single argument to
  // the connected agent.
  cloud_.call("POST", "/emit", {{"event", "agent:signed_mutation"}, {"args", ordered_json::array({envelope_})}});
  ASSERT_TRUE(eventually([&] { return resultFor(nonce, 0).has_value(); }, 20s)) << "no result";
  ordered_json result = *resultFor(nonce, 0);
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["op"], "instance.upsert");
  EXPECT_EQ(result["deviceId"], kDeviceID);

  // The container runs, with the user's answer in its environment.
  std::optional<nlohmann::json> container;
  // Polls until inspect shows the container running; a failed command, an unparsable or empty
  // answer, or a stopped state all mean try again.
  ASSERT_TRUE(eventually(
      [&] {
        auto r = docker({"inspect", "tessal-" + instanceID_}, scratch_.path());
        if (r.status != 0) return false;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        if (j.is_discarded() || !j.is_array() || j.empty() || !j[0]["State"]["Running"].get<bool>()) return false;
        container = j[0];
        return true;
      },
      60s))
      << "container tessal-" << instanceID_ << " not running";
  // The Env array is searched as dumped text for the substituted value.
  EXPECT_NE((*container)["Config"]["Env"].dump().find("GREETING=hello"), std::string::npos);

  // Its state reaches the cloud.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& state : received("agent:observed_state")) {
          for (const auto& i : state["instances"]) {
            // value() with a default avoids a throw when an instance has no observed_state yet.
            if (i["id"] == instanceID_ && i.value("observed_state", "") == "installed") return true;
          }
        }
        return false;
      },
      30s))
      << "no observed state with the installed instance";
  bool progressSeen = false;
  for (const auto& p : received("agent:install_progress")) progressSeen |= p["instance_id"] == instanceID_;
  EXPECT_TRUE(progressSeen) << "no install progress for the instance";

  // The same envelope again: refused as a replay, audited, nothing changes.
  cloud_.call("POST", "/emit", {{"event", "agent:signed_mutation"}, {"args", ordered_json::array({envelope_})}});
  ASSERT_TRUE(eventually([&] { return resultFor(nonce, 1).has_value(); }, 20s)) << "no answer to the replay";
  ordered_json replay = *resultFor(nonce, 1);
  EXPECT_EQ(replay["ok"], false);
  EXPECT_EQ(replay["error"], "deny_replay");
  bool audited = false;
  for (const auto& line : auditLines()) {
    if (line["op"] == "security.signed_mutation.deny_replay") {
      audited = true;
      EXPECT_EQ(line["actor"], "user:node.pub");
      EXPECT_EQ(line["result"], "denied");
      EXPECT_EQ(line["target"], "instance.upsert");
    }
  }
  EXPECT_TRUE(audited) << "no audit entry for the replay";

  // A refused unsigned event changes nothing and is audited too.
  cloud_.call("POST", "/emit", {{"event", "agent:delete_instance"}, {"args", ordered_json::array({ordered_json{{"instance_id", instanceID_}}})}});
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& line : auditLines()) {
          if (line["op"] == "security.deny" && line["target"] == "agent:delete_instance") return true;
        }
        return false;
      },
      10s));
  EXPECT_EQ(docker({"inspect", "-f", "{{.State.Running}}", "tessal-" + instanceID_}, scratch_.path()).out, "true");

  // The refreshed token was stored for the next start.
  agent_->signal(SIGTERM);
  stopped_ = true;
  ASSERT_EQ(agent_->waitExit(scaled(15s)), 0);
  // Each line names its component at most once.
  std::istringstream lines(agent_->stderrText());
  for (std::string line; std::getline(lines, line);) {
    // If a line names "component": once, the second search from just after it must find nothing; a
    // line with none passes as npos.
    const size_t first = line.find("\"component\":");
    EXPECT_EQ(first == std::string::npos ? first : line.find("\"component\":", first + 1), std::string::npos) << line;
  }
  // The store is opened with the same credentials folder the agent used; the stored device_jwt
  // must be the refreshed token, not the first one.
  credstore::FileCredentialStore credentials(credentialsDir_);
  SystemClock clock;
  auto db = store::Store::Open((dataDir_ / "agent.db").string(), credentials, clock);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ((*db)->GetMeta("device_jwt").value_or(""), "device-token-refreshed");
  ASSERT_TRUE((*db)->Close());
}

TEST_F(SyncCloudTest, WithoutAServerTheLinkDoesNotRun) {
  // No server.url: the link must stay off even though a device id and token are present.
  tt::writeText(dataDir_ / "agent.yml", "server:\n  deviceId: dev-sync\n  authToken: install-token-1\ningress:\n  disabled: true\n");
  startAgent();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(agent_->waitForLine("backend channel disabled (no server.url or auth token)", scaled(10s)));
  agent_->signal(SIGTERM);
  stopped_ = true;
  ASSERT_EQ(agent_->waitExit(scaled(15s)), 0);
  // Without a link there is no websocket dial in the log and no REST call reaches the fake cloud.
  EXPECT_EQ(agent_->stderrText().find("\"ws dial\""), std::string::npos);
  EXPECT_TRUE(cloud_.state()["rest"].empty());
}

}  // namespace
}  // namespace tessal
