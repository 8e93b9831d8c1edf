// A removal of this computer from the account against real peers: the fake
// cloud lists it and deletes it, the project's agent holds three apps and
// two web addresses on a fresh store, the shared Docker engine holds the
// apps' containers, and the local data lies in a temporary home. Only the
// procedure's own waits run on virtual time.

#include <gtest/gtest.h>
#include <signal.h>

#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "Models/enrollment_store.h"
#include "Stack/agent_ipc_client.h"
#include "AppState/account_removal.h"
#include "AppState/app_state.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/docker_names.h"
#include "tests/support/app/cloud_app_state_test.h"
#include "tests/support/app/enrolled_device.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace AccountRemoval;
using tessal::testing::kDockerSocket;
using tessal::testing::runId;
using Kind = StepState::Kind;

class Authorising final : public OwnerAuthenticator {
 public:
  Task<OwnerAuthOutcome> authenticate(OwnerAuthAction) override {
    co_return OwnerAuthOutcome{OwnerAuthOutcome::Kind::authorised, {}};
  }
};

class AccountRemovalPeerTest : public testing::CloudAppStateTest {
 protected:
  // An app with its instance id, and the container name it runs under
  // (an app of a compose project carries its service after the id).
  struct App {
    std::string templateId, id, container;
  };

  void SetUp() override {
    CloudAppStateTest::SetUp();
    if (IsSkipped()) return;
    auto made = testsupport::runProgram({std::string(TESSAL_DOCKER_FIXTURES) + "/make-busybox-image", image_},
                                        dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    for (const App& app : apps_) {
      auto created = docker({"create", "--name", app.container, image_});
      ASSERT_EQ(created.status, 0) << created.err;
    }
    ASSERT_NO_FATAL_FAILURE(startAgent());
    // Installed without a configuration, which the agent's reconciler
    // skips: the containers stay until the test removes them (a stopped
    // instance's container the agent would remove by its name itself).
    for (const App& app : apps_) {
      post("/v1/admin/instances",
           nlohmann::json{{"id", app.id}, {"template_id", app.templateId}, {"desired_state", "installed"}});
    }
    for (const char* domain : {"b.removal.localhost", "a.removal.localhost"}) {
      post("/v1/admin/domains", {{"domain", domain}});
      post("/v1/admin/bindings", {{"domain", domain}, {"local_port", 3000}});
    }
  }

  void TearDown() override {
    if (agent_) {
      if (HasFailure()) std::cerr << "agent stderr:\n" << agent_->stderrText() << '\n';
      agent_->signal(SIGTERM);
      (void)agent_->waitExit(testsupport::scaled(10s));
    }
    for (const App& app : apps_) (void)docker({"rm", "-f", app.container});
    (void)docker({"rmi", "-f", image_});
    CloudAppStateTest::TearDown();
  }

  // The real agent on the shared engine, its store in a home of its own
  // (the app's local data is deleted while it keeps answering). Nothing
  // leaves the machine: the cloud is a closed loopback port, the address
  // probes are off, and no ingress runs.
  void startAgent() {
    const fs::path home = dir_.path() / "agent-home";
    fs::create_directories(home);
    const fs::path config = dir_.path() / "agent.yml";
    testsupport::writeText(config, "server:\n  url: http://127.0.0.1:1/\ningress:\n  disabled: true\n");
    tessal::testing::AgentProcess::Env env{{"HOME", home.string()}};
    for (const char* name : {"TESSAL_PUBLIC_IP_SERVICES", "TESSAL_OUTBOUND_PROBE_IP", "DOCKER_HOST_SOCKET",
                             "TESSAL_HOST_GATEWAY", "TESSAL_CREDENTIALS_DIR", "TESSAL_LOG_LEVEL"}) {
      env.emplace(name, std::nullopt);
    }
    agent_ = std::make_unique<tessal::testing::AgentProcess>(
        TESSAL_AGENT_BIN, std::vector<std::string>{"--config", config.string(), "--docker-socket", kDockerSocket},
        env);
    ASSERT_TRUE(agent_->started());
    agentSocket_ = AgentIPCClient::defaultSocketPath(Places(home, dir_.path() / "Tessal.app"));
    bool up = QTest::qWaitFor(
        [&] { return AgentIPCClient::request(agentSocket_, "GET", "/v1/health", false).has_value(); },
        static_cast<int>(testsupport::scaled(30s).count()));
    ASSERT_TRUE(up) << agent_->stderrText();
  }

  void post(const std::string& path, const nlohmann::json& body) {
    auto r = testsupport::runProgram({"curl", "-sSf", "--max-time", "10", "--unix-socket", agentSocket_, "-H",
                                      "Content-Type: application/json", "--data-binary", body.dump(),
                                      "http://agent" + path},
                                     dir_.path());
    ASSERT_EQ(r.status, 0) << path << ": " << r.err << r.out;
  }

  testsupport::RunResult docker(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    return testsupport::runProgram(args, dir_.path());
  }

  // The container of the app a detail line names ("blog (1 of 3)").
  std::string containerOf(const QString& detail) {
    for (const App& app : apps_) {
      if (detail.startsWith(QString::fromStdString(app.templateId + " ("))) return app.container;
    }
    ADD_FAILURE() << "no app for " << detail.toStdString();
    return {};
  }

  bool containerThere(const std::string& name) { return docker({"container", "inspect", name}).status == 0; }

  Services services() {
    const Places& places = f_.places.places();
    LocalHostingData data(places, HostServicesReader::forPlaces(places), [this](const fs::path& path) {
      if (diskHeld_ && path.filename() == "docker-data.img") {
        return std::make_error_code(std::errc::device_or_resource_busy);
      }
      return LocalHostingData::removeEntry(path);
    });
    return {.authenticator = owner_,
            .agentSocket = agentSocket_,
            .dockerSocket = kDockerSocket,
            .data = std::move(data),
            .processes = noProcesses_,
            .runnerSocket = "/nonexistent/docker.sock"};
  }

  testsupport::TempDir dir_;
  const std::string image_ = "tessal-removal:" + runId();
  const std::vector<App> apps_{{"blog", "blog-" + runId(), "tessal-blog-" + runId()},
                               {"wiki", "wiki-" + runId(), "tessal-wiki-" + runId() + "-web-1"},
                               {"shop", "shop-" + runId(), "tessal-shop-" + runId()}};
  std::unique_ptr<tessal::testing::AgentProcess> agent_;
  std::string agentSocket_;
  Authorising owner_;
  bool diskHeld_ = true;  // whatever holds the data disk
  testsupport::TempDir emptyProc_;
  ProcessTable noProcesses_{emptyProc_.path()};  // never the machine's runners
};

TEST_F(AccountRemovalPeerTest, LeavingTheAccountEmptiesTheAgentTheEngineAndTheHome) {
  storeSession(3600s);
  EnrollmentStore(f_.places.places(), f_.secrets).save(testing::enrolledAsDevice0());
  // As at a launch during a removal: restoring starts no hosting.
  RemovalMarker::write(f_.places.places(), Mode::leaveAccount);
  auto& state = f_.make(config_);
  state.restore();
  settle([&] { return state.status() == AuthStatus::signedIn; });
  RemovalMarker::clear(f_.places.places());
  const fs::path disk = f_.places.places().appFolder() / "docker-data.img";
  std::ofstream(disk) << std::string(8192, 'x');

  // The lines of both counted steps, in the order the agent lists its items.
  std::vector<QString> expected;
  for (auto [list, key] : {std::pair{"/v1/admin/instances", "template_id"}, std::pair{"/v1/admin/domains", "domain"}}) {
    auto answer = AgentIPCClient::request(agentSocket_, "GET", list, false);
    ASSERT_TRUE(answer) << answer.error().description();
    auto items = nlohmann::json::parse(*answer);
    for (size_t i = 0; i < items.size(); ++i) {
      expected.push_back(QString("%1 (%2 of %3)")
                             .arg(QString::fromStdString(items[i][key].get<std::string>()))
                             .arg(i + 1)
                             .arg(items.size()));
    }
  }
  ASSERT_EQ(expected.size(), 5u);

  Procedure p(state, Mode::leaveAccount, false, services());
  // Each new detail line with the virtual time it appeared at, and the steps as they start.
  std::vector<std::pair<QString, std::chrono::nanoseconds>> details;
  std::vector<Step> ran;
  QObject::connect(&p, &Procedure::changed, [&, last = p.states()]() mutable {
    if (!p.detail().isEmpty() && (details.empty() || details.back().first != p.detail())) {
      details.emplace_back(p.detail(), f_.scheduler.elapsed());
    }
    for (const auto& [step, s] : p.states()) {
      if (s.kind == Kind::running && last[step].kind != Kind::running) ran.push_back(step);
    }
    last = p.states();
  });

  // Each app's containers go 5 s after its deletion was sent, while the
  // wait polls every 2 s.
  size_t removed = 0;
  auto runUntil = [&](Phase::Kind want) {
    bool settled = QTest::qWaitFor(
        [&] {
          f_.scheduler.runPending();
          if (removed < apps_.size() && !details.empty() &&
              details.back().first.endsWith(QString(" (%1 of 3)").arg(removed + 1)) &&
              f_.scheduler.elapsed() - details.back().second >= 5s) {
            EXPECT_EQ(docker({"rm", "-f", containerOf(details.back().first)}).status, 0);
            ++removed;
          }
          f_.scheduler.advance(100ms);
          return p.phase().kind != Phase::Kind::running;
        },
        static_cast<int>(testsupport::scaled(120s).count()));
    ASSERT_TRUE(settled);
    ASSERT_EQ(p.phase().kind, want) << p.phase().message.toStdString();
  };

  p.startConfirmation();
  ASSERT_NO_FATAL_FAILURE(runUntil(Phase::Kind::failed));
  std::vector<QString> lines;
  for (const auto& [line, at] : details) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  lines.pop_back();  // the data's size
  EXPECT_EQ(lines, expected);
  // Every app's wait found its containers by name at least twice, then
  // ended at the first listing without them, long before its 30 polls.
  for (size_t i = 0; i < apps_.size(); ++i) {
    auto waited = details[i + 1].second - details[i].second;
    EXPECT_GE(waited, 4s) << lines[i].toStdString();
    EXPECT_LE(waited, 8s) << lines[i].toStdString();
  }
  EXPECT_EQ(requestsTo("DELETE /devices/device-0"), 1u);
  auto devices = cloud_->state()["devices"];
  ASSERT_TRUE(devices.is_array());
  for (const auto& device : devices) EXPECT_NE(device["id"], "device-0");

  // The agent holds nothing any more, and the engine no container of the apps.
  for (const char* list : {"/v1/admin/instances", "/v1/admin/domains"}) {
    auto answer = AgentIPCClient::request(agentSocket_, "GET", list, false);
    ASSERT_TRUE(answer) << answer.error().description();
    EXPECT_EQ(nlohmann::json::parse(*answer), nlohmann::json::array()) << list;
  }
  for (const App& app : apps_) EXPECT_FALSE(containerThere(app.container)) << app.container;
  // Each went for good: the agent's audit has the hard deletions.
  std::vector<std::string> hardDeleted;
  std::ifstream audit(dir_.path() / "agent-home/Library/Application Support/tessal/audit.log");
  for (std::string line; std::getline(audit, line);) {
    auto entry = nlohmann::json::parse(line);
    if (entry["op"] == "instance.delete" && entry["result"] == "ok" && entry["params_summary"] == "hard=true") {
      hardDeleted.push_back(entry["target"]);
    }
  }
  std::vector<std::string> ids;
  for (const App& app : apps_) ids.push_back(app.id);
  std::ranges::sort(ids);
  std::ranges::sort(hardDeleted);
  EXPECT_EQ(hardDeleted, ids);

  const QString message =
      "These could not be deleted: docker-data.img. Quit anything that uses them and try again.";
  EXPECT_EQ(p.phase().message, message);
  EXPECT_EQ(p.state(Step::deleteData), (StepState{Kind::failed, message}));
  EXPECT_TRUE(fs::exists(disk));
  EXPECT_EQ(RemovalMarker::pending(f_.places.places()), Mode::leaveAccount);

  // Whatever held the disk lets it go: the retry finishes the rest only.
  diskHeld_ = false;
  ran.clear();
  p.startRun();
  ASSERT_NO_FATAL_FAILURE(runUntil(Phase::Kind::finished));
  EXPECT_EQ(ran, (std::vector<Step>{Step::deleteData, Step::signOut}));
  EXPECT_FALSE(fs::exists(disk));
  EXPECT_FALSE(fs::exists(RemovalMarker::path(f_.places.places())));
  EXPECT_EQ(state.status(), AuthStatus::signedOut);
  EXPECT_FALSE(state.enrollment());
  EXPECT_EQ(requestsTo("DELETE /devices/device-0"), 1u);
}

}  // namespace
}  // namespace tessal::app
