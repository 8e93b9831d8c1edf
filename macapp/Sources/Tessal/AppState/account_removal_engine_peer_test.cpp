// Deleting the hosting data of a store against the shared Docker engine:
// the engine holds the store's containers, networks and volumes (there is
// no VM disk that takes them along), beside another store's and unmarked
// ones. Clearing the leftovers of an earlier set-up removes exactly the
// store's, and the next set-up's agent then takes over the ingress proxy
// the earlier one had left on the engine.

#include <gtest/gtest.h>
#include <signal.h>

#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "Stack/agent_ipc_client.h"
#include "Stack/store_engine_objects.h"
#include "AppState/account_removal.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "AppState/app_state.h"
#include "common/trim_space.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/docker_names.h"
#include "tests/support/app/app_state_fixture.h"
#include "tests/support/app/removal_rig.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace AccountRemoval;
using tessal::testing::kDockerSocket;
using tessal::testing::runId;
// The proxy's image, made from the caddy scripts/setup fetches, as scripts/run makes it.
constexpr const char* kProxyImage = "tessal-local/debian-caddy";

class RemovalEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kDockerSocket)) GTEST_SKIP() << "no Docker engine at " << kDockerSocket;
    auto made = testsupport::runProgram({std::string(TESSAL_DOCKER_FIXTURES) + "/make-busybox-image", image_},
                                        dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
  }

  void TearDown() override {
    for (auto& agent : agents_) {
      if (HasFailure()) std::cerr << "agent stderr:\n" << agent->stderrText() << '\n';
      agent->signal(SIGTERM);
      (void)agent->waitExit(testsupport::scaled(10s));
    }
    for (const auto& name : made_) (void)docker({"rm", "-f", name});
    (void)docker({"rm", "-f", "tessal-caddy"});
    (void)docker({"volume", "rm", "-f", "tessal-caddy-data"});  // another store's to the next test's agent
    for (const auto& name : networks_) (void)docker({"network", "rm", name});
    for (const auto& name : volumes_) (void)docker({"volume", "rm", "-f", name});
    (void)docker({"rmi", "-f", image_});
  }

  testsupport::RunResult docker(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    return testsupport::runProgram(args, dir_.path());
  }
  bool there(const char* kind, const std::string& name) { return docker({kind, "inspect", name}).status == 0; }
  std::string inspect(const std::string& format, const std::string& name) {
    return std::string(trimSpace(docker({"inspect", "-f", format, name}).out));
  }

  // A container with these labels and a volume mount, named for this run;
  // a running one holds the networks it is on.
  void container(const std::string& name, const std::vector<std::string>& labels, const std::string& volume,
                 bool running = false) {
    std::vector<std::string> args{running ? "run" : "create", "--name", name};
    if (running) args.push_back("-d");
    for (const auto& label : labels) args.insert(args.end(), {"--label", label});
    if (!volume.empty()) args.insert(args.end(), {"-v", volume + ":/data"});
    args.push_back(image_);
    if (running) args.insert(args.end(), {"sleep", "600"});
    made_.push_back(name);
    if (!volume.empty()) volumes_.push_back(volume);
    ASSERT_EQ(docker(args).status, 0) << name;
  }
  void network(const std::string& name, const std::string& label) {
    networks_.push_back(name);
    ASSERT_EQ(docker({"network", "create", "--label", label, name}).status, 0) << name;
  }
  // A volume with these labels (none: one the user made by hand).
  void volume(const std::string& name, const std::vector<std::string>& labels) {
    volumes_.push_back(name);
    std::vector<std::string> args{"volume", "create"};
    for (const auto& label : labels) args.insert(args.end(), {"--label", label});
    args.push_back(name);
    ASSERT_EQ(docker(args).status, 0) << name;
  }
  // Writes `bytes` zero bytes into the volume, as a container would.
  void fill(const std::string& volume, int bytes) {
    ASSERT_EQ(docker({"run", "--rm", "-v", volume + ":/data", image_, "sh", "-c",
                      "head -c " + std::to_string(bytes) + " /dev/zero > /data/blob"})
                  .status,
              0);
  }

  // The earlier store's agent database and a compose instance in it, as the
  // agent leaves them; gives the store's mark.
  std::string earlierStore() {
    const fs::path data = earlier().agentDataFolder();
    fs::create_directories(data);
    testsupport::writeText(data / "agent.db", "");
    auto mark = container::StoreMarkOf(data / "agent.db");
    EXPECT_TRUE(mark);
    return mark.value_or("?");
  }
  // A compose instance's folder; gives its project label.
  std::string composeInstance(const std::string& id) {
    const fs::path folder = earlier().agentDataFolder() / "compose" / id;
    fs::create_directories(folder);
    testsupport::writeText(folder / "docker-compose.yml", "services: {}\n");
    return "com.docker.compose.project=tessal-" + id;
  }

  // The earlier set-up's home, as the app sees it, and the procedure that
  // clears its leftovers against the real engine.
  Places earlier() const { return Places(home_, dir_.path() / "Tessal.app"); }
  std::unique_ptr<Procedure> clearing() {
    Services services = rig_.services();
    services.data = LocalHostingData(earlier());
    services.engineSocket = kDockerSocket;
    services.readStore = [places = earlier()] { return StoreIdentity::of(places); };
    if (!f_.state) f_.make();
    return std::make_unique<Procedure>(*f_.state, Mode::clearLeftovers, false, std::move(services));
  }
  // Real engine work, virtual waits.
  bool runUntil(const std::function<bool()>& done) {
    return QTest::qWaitFor(
        [&] {
          f_.scheduler.runPending();
          f_.scheduler.advance(100ms);
          return done();
        },
        static_cast<int>(testsupport::scaled(120s).count()));
  }
  Phase::Kind finish(Procedure& p) {
    p.startConfirmation();
    EXPECT_TRUE(runUntil([&] {
      const auto kind = p.phase().kind;
      return kind != Phase::Kind::confirm && kind != Phase::Kind::running;
    }));
    return p.phase().kind;
  }

  // The project's agent with its store under `home`, the ingress proxy on
  // ports of this run and its files under `home` too, on the shared engine.
  tessal::testing::AgentProcess& startAgent(const fs::path& home, const std::string& name) {
    fs::create_directories(home);
    const fs::path config = dir_.path() / (name + ".yml");
    testsupport::writeText(config, "server:\n  url: http://127.0.0.1:1/\npaths:\n  caddyConfig: \"" +
                                       (home / "caddy/config").string() + "\"\n  caddyData: \"" +
                                       (home / "caddy/data").string() + "\"\n" +
                                       "ingress:\n  containerized: true\n"
                                   "  image: " + std::string(kProxyImage) + "\n  network: " + ingressNetwork_ +
                                       "\n  httpPort: " + std::to_string(httpPort_) +
                                       "\n  httpsPort: " + std::to_string(httpPort_ + 1) + "\n");
    tessal::testing::AgentProcess::Env env{{"HOME", home.string()}, {"TESSAL_MIN_FREE_DISK_BYTES", "1"}};
    for (const char* unset : {"TESSAL_PUBLIC_IP_SERVICES", "TESSAL_OUTBOUND_PROBE_IP", "DOCKER_HOST_SOCKET",
                              "TESSAL_HOST_GATEWAY", "TESSAL_CREDENTIALS_DIR", "TESSAL_LOG_LEVEL"}) {
      env.emplace(unset, std::nullopt);
    }
    agents_.push_back(std::make_unique<tessal::testing::AgentProcess>(
        TESSAL_AGENT_BIN, std::vector<std::string>{"--config", config.string(), "--docker-socket", kDockerSocket},
        env));
    auto& agent = *agents_.back();
    EXPECT_TRUE(agent.started());
    const std::string socket = AgentIPCClient::defaultSocketPath(Places(home, dir_.path() / "Tessal.app"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return AgentIPCClient::request(socket, "GET", "/v1/health", false).has_value(); },
                                static_cast<int>(testsupport::scaled(30s).count())))
        << agent.stderrText();
    return agent;
  }
  // The agent's ingress reload: its status and body.
  std::pair<int, std::string> reload(const fs::path& home) {
    const std::string socket = AgentIPCClient::defaultSocketPath(Places(home, dir_.path() / "Tessal.app"));
    auto r = testsupport::runProgram({"curl", "-sS", "--max-time", "120", "-o", "-", "-w", "\n%{http_code}",
                                      "--unix-socket", socket, "-X", "POST", "http://agent/v1/admin/ingress/reload"},
                                     dir_.path());
    const auto cut = r.out.rfind('\n');
    return {cut == std::string::npos ? 0 : std::atoi(r.out.c_str() + cut + 1), r.out.substr(0, cut)};
  }

  testsupport::TempDir dir_;
  testing::AppStateFixture f_;
  testing::Rig rig_{f_};
  const fs::path home_ = dir_.path() / "earlier-home";
  const std::string image_ = "tessal-removal-engine:" + runId();
  const std::string ingressNetwork_ = "tessal-ingress-" + runId();
  const int httpPort_ = 20000 + static_cast<int>(::getpid() % 20000);
  std::vector<std::string> made_, networks_, volumes_;
  std::vector<std::unique_ptr<tessal::testing::AgentProcess>> agents_;
};

// The store's marked objects go, its compose instances' (which carry the
// mark beside their project label) too, also when some are gone already,
// and so do those of a compose instance made after the sheet opened;
// another store's and unmarked ones stay, as does a network of the store
// that another store's running container uses, and the image. The
// inventory counted what the engine held.
TEST_F(RemovalEngineTest, DeletingTheDataRemovesTheStoresEngineObjectsOnly) {
  const std::string r = runId();
  const std::string ours = "tessal.store=" + earlierStore(), project = composeInstance("blog" + r);
  const std::string other = "tessal.store=other-" + r;

  // The agent makes the named volume with the mark before the container.
  ASSERT_NO_FATAL_FAILURE(volume("app-data-" + r, {"tessal.managed=1", ours}));
  ASSERT_NO_FATAL_FAILURE(container("tessal-app-" + r, {ours}, "app-data-" + r));
  ASSERT_NO_FATAL_FAILURE(container("tessal-blog" + r + "-web-1", {project, ours}, ""));
  ASSERT_NO_FATAL_FAILURE(volume("blog-db-" + r, {project, "tessal.managed=1", ours}));
  ASSERT_NO_FATAL_FAILURE(network("ours-" + r, ours));
  ASSERT_NO_FATAL_FAILURE(network("blog-default-" + r, ours));
  ASSERT_NO_FATAL_FAILURE(network("shared-" + r, ours));
  ASSERT_NO_FATAL_FAILURE(container("tessal-theirs-" + r, {other}, "their-data-" + r, true));
  ASSERT_NO_FATAL_FAILURE(container("unmarked-" + r, {}, ""));
  ASSERT_NO_FATAL_FAILURE(network("theirs-" + r, other));
  ASSERT_EQ(docker({"network", "connect", "shared-" + r, "tessal-theirs-" + r}).status, 0);
  // What the app's container wrote, in its volume.
  ASSERT_NO_FATAL_FAILURE(fill("app-data-" + r, 300000));

  auto p = clearing();
  const auto local = LocalHostingData(earlier()).allocatedBytes();
  ASSERT_TRUE(runUntil([&] { return p->inventory().dataBytes >= local + 300000; }))
      << p->inventory().dataBytes << " of " << local;
  // Partly gone already when the steps run.
  ASSERT_EQ(docker({"rm", "-f", "tessal-blog" + r + "-web-1"}).status, 0);
  // An instance the agent made while the sheet was open.
  const std::string late = composeInstance("late" + r);
  ASSERT_NO_FATAL_FAILURE(container("tessal-late" + r + "-web-1", {late, ours}, ""));
  ASSERT_NO_FATAL_FAILURE(volume("late-db-" + r, {late, ours}));

  ASSERT_EQ(finish(*p), Phase::Kind::finished) << p->phase().message.toStdString();
  EXPECT_FALSE(there("container", "tessal-app-" + r));
  EXPECT_FALSE(there("volume", "app-data-" + r));
  EXPECT_FALSE(there("volume", "blog-db-" + r));
  EXPECT_FALSE(there("network", "ours-" + r));
  EXPECT_FALSE(there("network", "blog-default-" + r));
  EXPECT_FALSE(there("container", "tessal-late" + r + "-web-1"));
  EXPECT_FALSE(there("volume", "late-db-" + r));
  EXPECT_TRUE(there("network", "shared-" + r));  // still used by the other store
  EXPECT_TRUE(there("container", "tessal-theirs-" + r));
  EXPECT_TRUE(there("volume", "their-data-" + r));
  EXPECT_TRUE(there("network", "theirs-" + r));
  EXPECT_TRUE(there("container", "unmarked-" + r));
  EXPECT_TRUE(there("image", image_));
  EXPECT_FALSE(fs::exists(earlier().agentDataFolder() / "agent.db"));
}

// What is not the store's stays, whatever the store's containers did with
// it and whatever labels anyone else set, and the sheet does not count it:
// a volume the user made that a store container mounts; another store's
// container that names one of this store's compose projects; a network of
// this store that another store's stopped container is attached to, which
// then still starts.
TEST_F(RemovalEngineTest, WhatIsNotTheStoresStaysAndIsNotCounted) {
  const std::string r = runId();
  const std::string ours = "tessal.store=" + earlierStore(), project = composeInstance("shop" + r);
  const std::string other = "tessal.store=other-" + r;

  ASSERT_NO_FATAL_FAILURE(volume("users-own-" + r, {}));
  ASSERT_NO_FATAL_FAILURE(fill("users-own-" + r, 4000000));
  ASSERT_NO_FATAL_FAILURE(container("tessal-db-" + r, {ours, "tessal.managed=1"}, "users-own-" + r));
  ASSERT_NO_FATAL_FAILURE(volume("db-data-" + r, {"tessal.managed=1", ours}));
  ASSERT_NO_FATAL_FAILURE(fill("db-data-" + r, 300000));
  ASSERT_NO_FATAL_FAILURE(container("tessal-intruder-" + r, {other, project}, ""));
  ASSERT_NO_FATAL_FAILURE(network("edge-" + r, ours));
  ASSERT_NO_FATAL_FAILURE(container("tessal-sleeper-" + r, {other}, ""));
  ASSERT_EQ(docker({"network", "connect", "edge-" + r, "tessal-sleeper-" + r}).status, 0);

  auto p = clearing();
  const auto local = LocalHostingData(earlier()).allocatedBytes();
  ASSERT_TRUE(runUntil([&] { return p->inventory().dataBytes >= local + 300000; }))
      << p->inventory().dataBytes << " of " << local;
  EXPECT_LT(p->inventory().dataBytes, local + 4000000);  // the user's volume is not the store's data

  ASSERT_EQ(finish(*p), Phase::Kind::finished) << p->phase().message.toStdString();
  EXPECT_FALSE(there("container", "tessal-db-" + r));
  EXPECT_FALSE(there("volume", "db-data-" + r));
  EXPECT_TRUE(there("volume", "users-own-" + r));
  EXPECT_TRUE(there("container", "tessal-intruder-" + r));
  EXPECT_TRUE(there("network", "edge-" + r));
  auto started = docker({"start", "tessal-sleeper-" + r});
  EXPECT_EQ(started.status, 0) << started.err;
}

// Two stores on one engine, each with a compose instance of the same id:
// the project label is the same on both stores' objects, and only the mark
// tells them apart. Deleting one store's data takes its own and leaves the
// other's running with its data; an object with the project label and no
// mark (an agent before compose objects were marked, of either store) is
// nobody's to delete and stays too.
TEST_F(RemovalEngineTest, TwoStoresSharingAProjectNameLoseOnlyTheirOwn) {
  const std::string r = runId();
  const std::string ours = "tessal.store=" + earlierStore(), project = composeInstance("shop" + r);
  const std::string theirs = "tessal.store=other-" + r;

  ASSERT_NO_FATAL_FAILURE(volume("ours-shop-db-" + r, {project, "tessal.managed=1", ours}));
  ASSERT_NO_FATAL_FAILURE(container("tessal-shop" + r + "-db-1", {project, "tessal.managed=1", ours}, "ours-shop-db-" + r));
  ASSERT_NO_FATAL_FAILURE(network("ours-shop-default-" + r, ours));
  ASSERT_NO_FATAL_FAILURE(volume("their-shop-db-" + r, {project, "tessal.managed=1", theirs}));
  ASSERT_NO_FATAL_FAILURE(fill("their-shop-db-" + r, 4000));
  ASSERT_NO_FATAL_FAILURE(
      container("their-shop" + r + "-db-1", {project, "tessal.managed=1", theirs}, "their-shop-db-" + r, true));
  ASSERT_NO_FATAL_FAILURE(volume("unmarked-shop-db-" + r, {project}));

  auto p = clearing();
  ASSERT_EQ(finish(*p), Phase::Kind::finished) << p->phase().message.toStdString();
  EXPECT_FALSE(there("container", "tessal-shop" + r + "-db-1"));
  EXPECT_FALSE(there("volume", "ours-shop-db-" + r));
  EXPECT_FALSE(there("network", "ours-shop-default-" + r));
  EXPECT_TRUE(there("container", "their-shop" + r + "-db-1"));
  EXPECT_EQ(inspect("{{.State.Running}}", "their-shop" + r + "-db-1"), "true");
  EXPECT_TRUE(there("volume", "their-shop-db-" + r));
  EXPECT_TRUE(there("volume", "unmarked-shop-db-" + r));
}

// An earlier set-up's proxy blocks the next one's agent, which the app
// shows with the agent's own words; after "Delete and continue" the new
// agent takes the proxy over. The proxy's data volume (the keys of its
// certificates) carries the store's mark from the start, so the sheet
// counts it and the deletion takes it along; the next agent makes its own.
TEST_F(RemovalEngineTest, AfterDeletingTheEarlierDataTheNextAgentTakesOverTheProxy) {
  auto caddy = testsupport::runProgram({std::string(TESSAL_DOCKER_FIXTURES) + "/make-caddy-image", kProxyImage},
                                       dir_.path());
  ASSERT_EQ(caddy.status, 0) << caddy.err;
  networks_.push_back(ingressNetwork_);
  volumes_.push_back("tessal-caddy-data");
  (void)docker({"rm", "-f", "tessal-caddy"});
  (void)docker({"volume", "rm", "-f", "tessal-caddy-data"});

  auto& first = startAgent(home_, "earlier");
  auto [made, said] = reload(home_);
  ASSERT_EQ(made, 200) << said << first.stderrText();
  const auto earlierMark = container::StoreMarkOf(earlier().agentDataFolder() / "agent.db");
  ASSERT_EQ(inspect("{{index .Config.Labels \"tessal.store\"}}", "tessal-caddy"), earlierMark.value_or("?"));
  const std::string labels = "{{index .Labels \"tessal.store\"}} {{index .Labels \"tessal.managed\"}}";
  EXPECT_EQ(inspect(labels, "tessal-caddy-data"), earlierMark.value_or("?") + " 1");
  std::cout << "tessal-caddy-data labels: " << inspect("{{json .Labels}}", "tessal-caddy-data") << '\n';
  ASSERT_NO_FATAL_FAILURE(fill("tessal-caddy-data", 300000));
  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitExit(testsupport::scaled(30s)).has_value());

  const fs::path next = dir_.path() / "next-home";
  auto& second = startAgent(next, "next");
  const std::string refusal = R"(container "tessal-caddy" belongs to another agent's store)";
  auto [status, body] = reload(next);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(nlohmann::json::parse(body, nullptr, false).value("error", ""), refusal) << body;
  // What the app of the next set-up reads from the engine.
  const StoreIdentity nextStore = StoreIdentity::of(Places(next, dir_.path() / "Tessal.app"));
  EXPECT_EQ(StoreEngineObjects(kDockerSocket, nextStore).proxyRefusal(), refusal);
  // Its folders lie in no user's home: no user's Tessal holds it, an earlier
  // set-up left it.
  auto hold = StoreEngineObjects(kDockerSocket, nextStore).proxyHold();
  ASSERT_TRUE(hold.has_value());
  EXPECT_EQ(hold->holder, std::nullopt);
  EXPECT_FALSE(hold->volumeOnly);
  // An administrator who removes only the container leaves the volume with
  // the earlier authority in it: the agent neither mounts nor deletes it,
  // and the app still shows the proxy as held, now by its volume.
  ASSERT_EQ(docker({"rm", "-f", "tessal-caddy"}).status, 0);
  const std::string volumeRefusal = R"(volume "tessal-caddy-data" belongs to another agent's store)";
  auto [held, heldBody] = reload(next);
  EXPECT_EQ(held, 500);
  EXPECT_EQ(nlohmann::json::parse(heldBody, nullptr, false).value("error", ""), volumeRefusal) << heldBody;
  EXPECT_EQ(StoreEngineObjects(kDockerSocket, nextStore).proxyRefusal(), volumeRefusal);
  auto volumeHold = StoreEngineObjects(kDockerSocket, nextStore).proxyHold();
  ASSERT_TRUE(volumeHold.has_value());
  EXPECT_TRUE(volumeHold->volumeOnly);

  auto p = clearing();
  const auto local = LocalHostingData(earlier()).allocatedBytes();
  ASSERT_TRUE(runUntil([&] { return p->inventory().dataBytes >= local + 300000; }))
      << p->inventory().dataBytes << " of " << local;
  ASSERT_EQ(finish(*p), Phase::Kind::finished) << p->phase().message.toStdString();
  EXPECT_FALSE(there("volume", "tessal-caddy-data"));
  std::cout << "after the deletion: " << docker({"volume", "inspect", "tessal-caddy-data"}).err;
  EXPECT_FALSE(there("network", ingressNetwork_));

  auto [again, answer] = reload(next);
  EXPECT_EQ(again, 200) << answer << second.stderrText();
  EXPECT_EQ(inspect("{{index .Config.Labels \"tessal.store\"}}", "tessal-caddy"), nextStore.mark);
  EXPECT_EQ(inspect("{{.State.Running}}", "tessal-caddy"), "true");
  EXPECT_EQ(inspect(labels, "tessal-caddy-data"), nextStore.mark + " 1");
  EXPECT_EQ(StoreEngineObjects(kDockerSocket, nextStore).proxyRefusal(), std::nullopt);
}

}  // namespace
}  // namespace tessal::app
