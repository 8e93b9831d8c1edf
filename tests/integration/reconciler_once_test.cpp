// `tessal-agent --once` against the real Docker engine: instances written to
// a store in a temporary home are converged to containers, replaced when
// their spec changes, removed when stopped or removed, and managed containers
// without a row are removed.
//
// Every --once pass removes the managed containers on the engine that have no
// row in this test's store and carry its store's mark or no mark at all, so
// the test owns the engine's unmarked containers while it runs.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/internal/credstore/file_credential_store.h"
#include "agent/internal/store/store.h"
#include "common/clock.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/docker_names.h"
#include "tests/integration/source_dir.h"

namespace tessal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::scaled;

using testing::kDockerSocket;

struct Shell {
  int status;
  std::string out;
};

// Runs a shell command, standard output captured (standard error too).
Shell sh(const std::string& command) {
  Shell r{-1, {}};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

std::string docker(const std::string& args) { return "docker -H unix://" + std::string(kDockerSocket) + " " + args; }

class ReconcilerOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TESSAL_AGENT_BIN");
    ASSERT_NE(bin, nullptr) << "TESSAL_AGENT_BIN not set";
    bin_ = bin;
    if (sh(docker("version --format '{{.Server.Version}}'")).status != 0) GTEST_SKIP() << "no Docker engine";

    std::string tmpl = (fs::temp_directory_path() / "reconciler_once.XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    home_ = makeHome("first");
    prefix_ = "rec-" + std::to_string(getpid());
    image_ = "tessal-test/reconciler-" + std::to_string(getpid()) + ":1";
  }

  void TearDown() override {
    if (HasFailure() && !lastStderr_.empty()) std::cerr << "agent stderr:\n" << lastStderr_ << '\n';
    if (root_.empty()) return;
    auto ids = sh(docker("ps -aq --filter name=^/tessal-" + prefix_));
    if (!ids.out.empty()) sh(docker("rm -f " + ids.out));
    const std::string project = "label=com.docker.compose.project=tessal-" + composeId();
    for (const char* kind : {"volume", "network"}) {
      auto objects = sh(docker(std::string(kind) + " ls -q --filter " + project));
      if (!objects.out.empty()) sh(docker(std::string(kind) + " rm " + objects.out));
    }
    sh(docker("rmi -f " + image_));
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A user's home with the agent's data folder and its own credentials.
  struct Home {
    fs::path home;
    fs::path dataDir;
    fs::path credentialsDir;
  };
  Home makeHome(const std::string& name) {
    Home h{root_ / name, root_ / name / "Library" / "Application Support" / "tessal", root_ / name / "credentials"};
    fs::create_directories(h.dataDir);
    // The proxy stays out of these passes: its bootstrap would pull an image.
    std::ofstream(h.dataDir / "agent.yml") << "ingress:\n  disabled: true\n";
    return h;
  }

  // The image, made from the static busybox with `docker import` by the
  // shared fixture script. Removing a container offers its image for
  // deletion, so each pass that creates one makes sure it is there.
  void ensureImage() {
    if (sh(docker("image inspect " + image_)).status == 0) return;
    auto r = sh("'" + testing::dockerFixture("make-busybox-image").string() + "' " + image_);
    ASSERT_EQ(r.status, 0) << r.out;
  }

  void withStore(const std::function<void(store::Store&)>& fn) { withStore(home_, fn); }
  void withStore(const Home& h, const std::function<void(store::Store&)>& fn) {
    credstore::FileCredentialStore credentials(h.credentialsDir);
    SystemClock clock;
    auto s = store::Store::Open((h.dataDir / "agent.db").string(), credentials, clock);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    fn(**s);
    ASSERT_TRUE((*s)->Close().has_value());
  }

  void putInstance(const std::string& id, const std::string& desired, const std::string& configJson,
                   const std::string& runtime = "container") {
    putInstance(home_, id, desired, configJson, runtime);
  }
  void putInstance(const Home& h, const std::string& id, const std::string& desired, const std::string& configJson,
                   const std::string& runtime = "container") {
    withStore(h, [&](store::Store& db) {
      store::Instance i;
      if (auto existing = db.GetInstance(id)) i = *existing;
      i.ID = id;
      i.TemplateID = "tmpl-test";
      i.Runtime = runtime;
      i.Version = "1";
      i.DesiredState = desired;
      i.ConfigJSON = configJson;
      ASSERT_TRUE(db.UpsertInstance(i).has_value());
    });
  }

  std::optional<store::Instance> instance(const std::string& id) {
    std::optional<store::Instance> out;
    withStore([&](store::Store& db) {
      if (auto i = db.GetInstance(id)) out = *i;
    });
    return out;
  }

  std::string spec(const std::string& extraEnv = "") const {
    return R"({"image":")" + image_ + R"(","cmd":["sleep","3600"],"env":{"MODE":"a")" + extraEnv + "}}";
  }

  // One `tessal-agent --once`; returns its exit status.
  int once() { return once(home_); }
  int once(const Home& h) {
    AgentProcess agent(bin_, {"--once", "--docker-socket", kDockerSocket},
                       {{"HOME", h.home.string()},
                        {"TESSAL_CREDENTIALS_DIR", h.credentialsDir.string()},
                        {"TESSAL_LOG_LEVEL", std::nullopt},
                        {"DOCKER_HOST_SOCKET", std::nullopt},
                        {"TESSAL_HOST_GATEWAY", std::nullopt}});
    EXPECT_TRUE(agent.started());
    auto status = agent.waitExit(scaled(60s));
    lastStderr_ = agent.stderrText();
    EXPECT_TRUE(status.has_value()) << "agent did not exit";
    return status.value_or(-1);
  }

  std::string composeId() const { return prefix_ + "-compose"; }

  // The project's containers (or volumes): one name per line.
  std::string projectObjects(const std::string& kind) {
    std::string list = kind == "container" ? "ps -a --format '{{.Names}}'" : kind + " ls --format '{{.Name}}'";
    return sh(docker(list + " --filter label=com.docker.compose.project=tessal-" + composeId())).out;
  }

  std::optional<nlohmann::json> inspect(const std::string& id) {
    auto r = sh(docker("inspect tessal-" + id));
    if (r.status != 0) return std::nullopt;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.is_array() || j.empty()) return std::nullopt;
    return j[0];
  }

  std::string bin_;
  fs::path root_;
  Home home_;
  std::string prefix_;
  std::string image_;
  std::string lastStderr_;
};

TEST_F(ReconcilerOnceTest, ConvergesContainerInstanceThroughItsLife) {
  const std::string id = prefix_ + "-app";
  ensureImage();
  putInstance(id, "installed", spec());
  ASSERT_EQ(once(), 0);
  EXPECT_NE(lastStderr_.find("reconcile once complete"), std::string::npos);

  auto c = inspect(id);
  ASSERT_TRUE(c) << "no container tessal-" << id;
  EXPECT_EQ((*c)["State"]["Running"], true);
  const auto& labels = (*c)["Config"]["Labels"];
  EXPECT_EQ(labels.value("tessal.managed", ""), "1");
  EXPECT_EQ(labels.value("tessal.instance.id", ""), id);
  EXPECT_EQ(labels.value("tessal.template.id", ""), "tmpl-test");
  const std::string firstHash = labels.value("tessal.config.hash", "");
  EXPECT_FALSE(firstHash.empty());
  const std::string firstID = (*c)["Id"];
  // The agent's socket and the instance's secret reach the container.
  auto env = (*c)["Config"]["Env"].dump();
  EXPECT_NE(env.find("TESSAL_AGENT_SOCKET=/run/tessal/agent.sock"), std::string::npos) << env;
  EXPECT_NE(env.find("TESSAL_INSTANCE_SECRET="), std::string::npos);
  EXPECT_EQ(instance(id)->ObservedState, "installed");

  // Unchanged: the same container stays.
  ASSERT_EQ(once(), 0);
  ASSERT_TRUE(inspect(id));
  EXPECT_EQ((*inspect(id))["Id"], firstID);

  // A new spec has a new hash and replaces the container.
  ensureImage();
  putInstance(id, "installed", spec(R"(,"EXTRA":"1")"));
  ASSERT_EQ(once(), 0);
  c = inspect(id);
  ASSERT_TRUE(c);
  EXPECT_NE((*c)["Id"], firstID);
  EXPECT_NE((*c)["Config"]["Labels"].value("tessal.config.hash", ""), firstHash);
  EXPECT_EQ((*c)["State"]["Running"], true);

  // Stopped: the container goes, the row and its state stay.
  putInstance(id, "stopped", spec(R"(,"EXTRA":"1")"));
  ASSERT_EQ(once(), 0);
  EXPECT_FALSE(inspect(id));
  ASSERT_TRUE(instance(id));
  EXPECT_EQ(instance(id)->ObservedState, "installed");

  // Installed again, then removed: container and row go.
  ensureImage();
  putInstance(id, "installed", spec(R"(,"EXTRA":"1")"));
  ASSERT_EQ(once(), 0);
  ASSERT_TRUE(inspect(id));
  putInstance(id, "removed", spec(R"(,"EXTRA":"1")"));
  ASSERT_EQ(once(), 0);
  EXPECT_FALSE(inspect(id));
  EXPECT_FALSE(instance(id));
}

TEST_F(ReconcilerOnceTest, RemovesManagedContainerWithoutRow) {
  ensureImage();
  const std::string id = prefix_ + "-orphan";
  auto created = sh(docker("create --name tessal-" + id + " --label tessal.managed=1 --label tessal.instance.id=" + id +
                           " " + image_ + " sleep 3600"));
  ASSERT_EQ(created.status, 0) << created.out;
  ASSERT_TRUE(inspect(id));

  ASSERT_EQ(once(), 0);
  EXPECT_FALSE(inspect(id));
  EXPECT_NE(lastStderr_.find("removed orphan container"), std::string::npos);
}

TEST_F(ReconcilerOnceTest, TwoAgentsOnOneEngineKeepTheirOwnContainers) {
  // Two users' agents share the engine: each removes only what its own store
  // marked (or what nobody marked), never the other's container.
  ensureImage();
  const Home other = makeHome("second");
  const std::string mine = prefix_ + "-mine";
  const std::string theirs = prefix_ + "-theirs";
  putInstance(home_, mine, "installed", spec());
  putInstance(other, theirs, "installed", spec());
  ASSERT_EQ(once(home_), 0);
  ASSERT_EQ(once(other), 0);
  auto first = inspect(mine);
  auto second = inspect(theirs);
  ASSERT_TRUE(first && second);
  const std::string firstMark = (*first)["Config"]["Labels"].value("tessal.store", "");
  const std::string secondMark = (*second)["Config"]["Labels"].value("tessal.store", "");
  EXPECT_EQ(firstMark.size(), 32u);
  EXPECT_EQ(secondMark.size(), 32u);
  EXPECT_NE(firstMark, secondMark);

  // Each agent runs again with the other's container unknown to its store.
  ASSERT_EQ(once(home_), 0);
  ASSERT_EQ(once(other), 0);
  EXPECT_TRUE(inspect(mine));
  EXPECT_TRUE(inspect(theirs));
  EXPECT_EQ(lastStderr_.find("removed orphan container"), std::string::npos) << lastStderr_;

  // The mark stays with the data root: a new database at the same place is
  // the same agent, which removes its container as an orphan.
  for (const char* file : {"agent.db", "agent.db-wal", "agent.db-shm"}) fs::remove(home_.dataDir / file);
  ASSERT_EQ(once(home_), 0);
  EXPECT_FALSE(inspect(mine));
  EXPECT_TRUE(inspect(theirs));
}

TEST_F(ReconcilerOnceTest, EngineRefusalNamingAMissingFileIsRecordedAsError) {
  // The engine refuses to start a program that is not in the image with a
  // message holding "no such file or directory"; that is the instance's
  // fault, not Docker being out of reach.
  ensureImage();
  const std::string id = prefix_ + "-nocmd";
  putInstance(id, "installed", R"({"image":")" + image_ + R"(","cmd":["/no/such/program"]})");
  ASSERT_EQ(once(), 0);
  auto inst = instance(id);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->ObservedState, "error");
  EXPECT_NE(inst->ObservedJSON.find("start container: "), std::string::npos) << inst->ObservedJSON;
  EXPECT_NE(inst->ObservedJSON.find("no such file or directory"), std::string::npos) << inst->ObservedJSON;
}

TEST_F(ReconcilerOnceTest, ComposeInstanceRunsStopsKeepingItsVolumeCarriesItsErrorAndGoes) {
  ensureImage();
  if (sh(docker("compose version")).status != 0) GTEST_SKIP() << "no docker compose (run scripts/setup)";
  const std::string id = composeId();
  auto spec = [&](const std::string& extra) {
    nlohmann::json s = {{"compose_body", "services:\n  app:\n    image: " + image_ +
                                             "\n    stop_grace_period: 1s\n    volumes: [\"data:/data\"]\n" + extra +
                                             "volumes:\n  data:\n"},
                        {"primary_service", "app"},
                        {"primary_port", 8080},
                        {"allow_unpinned_images", true},
                        {"services", {{{"name", "web"}, {"targetService", "app"}, {"targetPort", 8080}}}}};
    return s.dump();
  };
  putInstance(id, "installed", spec(""), "compose");
  ASSERT_EQ(once(), 0);
  EXPECT_EQ(instance(id)->ObservedState, "installed") << instance(id)->ObservedJSON;
  EXPECT_EQ(projectObjects("container"), "tessal-" + id + "-app-1");
  EXPECT_EQ(projectObjects("volume"), "tessal-" + id + "_data");

  // Stopped: the containers go, the volume and the workspace stay.
  putInstance(id, "stopped", spec(""), "compose");
  ASSERT_EQ(once(), 0);
  EXPECT_EQ(projectObjects("container"), "");
  EXPECT_EQ(projectObjects("volume"), "tessal-" + id + "_data");
  EXPECT_TRUE(fs::exists(home_.dataDir / "compose" / id / "docker-compose.yml"));

  // A body the policy refuses is the instance's error.
  putInstance(id, "installed", spec("    privileged: true\n"), "compose");
  ASSERT_EQ(once(), 0);
  EXPECT_EQ(instance(id)->ObservedState, "error");
  EXPECT_NE(instance(id)->ObservedJSON.find(R"(render: compose body: services.app: key "privileged" is not allowed)"),
            std::string::npos)
      << instance(id)->ObservedJSON;

  // Removed: project, volume, workspace and row go.
  putInstance(id, "removed", spec(""), "compose");
  ASSERT_EQ(once(), 0);
  EXPECT_EQ(projectObjects("volume"), "");
  EXPECT_FALSE(fs::exists(home_.dataDir / "compose" / id));
  EXPECT_FALSE(instance(id));
}

}  // namespace
}  // namespace tessal
