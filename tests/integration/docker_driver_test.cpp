// The container driver against the real Docker engine (which speaks an older
// API version than ours): containers, networks and image pulls with progress
// from a throwaway registry on loopback. Images come from docker import of a
// busybox root file system; every name carries this run's id and is removed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/internal/runtime/container/config_hash.h"
#include "agent/internal/runtime/container/driver.h"
#include "agent/internal/runtime/container/engine_answer.h"
#include "agent/internal/runtime/container/test_support.h"
#include "tests/integration/docker_names.h"
#include "tests/integration/source_dir.h"
#include "tests/support/program_runner.h"

namespace tessal::container {
namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using ::testing::Each;
using ::testing::Field;
using ::testing::HasSubstr;

// The suite skips unless a file exists at this path. The `docker` helper below runs the plain CLI
// without `-H`, so the two can reach different engines only if the CLI's default points elsewhere.
constexpr const char* kSocket = tessal::testing::kDockerSocket;
using tessal::testing::runId;

// Each test records what it makes in `instances_`, `networks_`, `volumes_` and `images_`, and
// TearDown removes them in that order. Containers go first, because the engine refuses to remove a
// network or volume that a container still uses.
class DockerDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A nearly full disk on the test machine must not turn pulls into refusals.
    ::setenv("TESSAL_MIN_FREE_DISK_BYTES", "1", 1);
  }

  // The reporter is attached before any test pulls, so every pull's progress lands in `reporter_`.
  // A failed Ping stops the test rather than letting each call fail on its own.
  void SetUp() override {
    if (!fs::exists(kSocket)) GTEST_SKIP() << "no Docker engine at " << kSocket;
    driver_.SetProgress(&reporter_);
    ASSERT_TRUE(driver_.Ping({}));
  }

  // Remove's result is dropped because a test may already have removed its instance; Remove then
  // answers false, not an error, as the first test's last lines show. The driver's log is printed
  // only when the test failed.
  void TearDown() override {
    for (const auto& id : instances_) (void)driver_.Remove({}, id);
    for (const auto& name : networks_) docker({"network", "rm", name});
    for (const auto& name : volumes_) docker({"volume", "rm", "-f", name});
    for (const auto& image : images_) docker({"image", "rm", "-f", image});
    if (HasFailure()) std::cerr << "driver log:\n" << log_.text();
  }

  // The result comes back with its status, out and err and is not checked here; each caller
  // asserts what it needs.
  tt::RunResult docker(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    return tt::runProgram(args, scratch_.path());
  }

  // The tag is recorded before the fixture runs, so TearDown removes it even when the fixture
  // fails partway. EXPECT rather than ASSERT lets the caller go on and report its own failure.
  std::string makeImage(const std::string& tag) {
    images_.push_back(tag);
    auto run = tt::runProgram({tessal::testing::dockerFixture("make-busybox-image").string(), tag}, scratch_.path());
    EXPECT_EQ(run.status, 0) << run.err;
    return tag;
  }

  // For example, `instance("apply")` gives `apply-<runId>`, and the driver names its container
  // `tessal-apply-<runId>`, as the Inspect calls below assume.
  std::string instance(const std::string& name) {
    std::string id = name + "-" + runId();
    instances_.push_back(id);
    return id;
  }

  // On a parse failure the test is marked failed, but a default Spec is still returned so the
  // caller can continue.
  static Spec parse(const std::string& json) {
    auto spec = ParseSpec(json);
    EXPECT_TRUE(spec) << spec.error().message();
    return spec.value_or(Spec{});
  }

  // Members are initialized in declaration order, so `scratch_`, `log_` and `reporter_` already
  // exist when `driver_` is built from `scratch_.path()` and `log_.logger()`.
  tt::TempDir scratch_;
  testing::MemoryLog log_;
  testing::RecordingReporter reporter_;
  // Marked, so that agents of other tests on the engine leave its containers alone.
  Driver driver_{"", (scratch_.path() / "data").string(), log_.logger(), {}, "docker-driver-test-" + runId()};
  std::vector<std::string> instances_, networks_, images_, volumes_;
};

TEST_F(DockerDriverTest, ApplyKeepsReplacesAndRemovesTheInstanceContainer) {
  std::string image = makeImage("tessal-it/busybox:" + runId());
  std::string id = instance("apply");
  Spec spec = parse(fmt::format(R"({{"image":"{}","cmd":["/bin/sleep","600"],"labels":{{"team":"it"}}}})", image));

  // Apply answers true when it created or replaced the container, and false when the running one
  // already matches the spec.
  auto created = driver_.Apply({}, id, "tpl", spec);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  auto inspected = driver_.Inspect({}, "tessal-" + id);
  ASSERT_TRUE(inspected && inspected->has_value());
  const auto& first = **inspected;
  EXPECT_EQ(first["State"]["Running"], true);
  const auto& labels = first["Config"]["Labels"];
  EXPECT_EQ(labels["tessal.managed"], "1");
  EXPECT_EQ(labels["tessal.instance.id"], id);
  EXPECT_EQ(labels["tessal.template.id"], "tpl");
  // The hash label is what lets the second Apply see the spec as unchanged.
  EXPECT_EQ(labels["tessal.config.hash"], hash(spec));
  EXPECT_EQ(labels["team"], "it");

  auto again = driver_.Apply({}, id, "tpl", spec);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);

  auto listed = driver_.List({});
  ASSERT_TRUE(listed) << listed.error().message();
  auto mine = std::find_if(listed->begin(), listed->end(), [&](const auto& c) { return c.InstanceID == id; });
  ASSERT_NE(mine, listed->end());
  EXPECT_EQ(mine->Name, "tessal-" + id);
  EXPECT_EQ(mine->State, "running");
  EXPECT_EQ(mine->ConfigHash, hash(spec));

  // Changing one env entry changes `hash(spec)`, so the next Apply must replace the container; the
  // new `Id` at 375 proves the old one was removed.
  spec.env["MODE"] = "changed";
  auto replaced = driver_.Apply({}, id, "tpl", spec);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_TRUE(*replaced);
  auto second = driver_.Inspect({}, "tessal-" + id);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_NE((**second)["Id"], first["Id"]);
  EXPECT_EQ((**second)["Config"]["Labels"]["tessal.config.hash"], hash(spec));
  // The image still serves the new container (and no registry holds it): kept.
  EXPECT_EQ(docker({"image", "inspect", image}).status, 0);

  auto removed = driver_.Remove({}, id);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  auto gone = driver_.Inspect({}, "tessal-" + id);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(gone->has_value());
  // Nothing else uses the image, but no registry could give it back (it was
  // imported here): it stays.
  EXPECT_EQ(docker({"image", "inspect", image}).status, 0);
  EXPECT_TRUE(log_.has({"kept image no registry holds"})) << log_.text();
  // Installing the app again works.
  auto reinstalled = driver_.Apply({}, id, "tpl", spec);
  ASSERT_TRUE(reinstalled) << reinstalled.error().message();
  EXPECT_TRUE(*reinstalled);
  auto back = driver_.Inspect({}, "tessal-" + id);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((**back)["State"]["Running"], true);

  ASSERT_TRUE(driver_.Remove({}, id));
  // A second Remove finds no container and answers false, not an error.
  auto none = driver_.Remove({}, id);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
}

// A named volume the template mounts is made by the driver with the store's
// mark and mounted again on the next creation. A volume the user made,
// another store's and the proxy's are refused, each by name, and no
// container mounts them; the user's stays as it was.
TEST_F(DockerDriverTest, ATemplateMountsOnlyItsStoresVolumes) {
  std::string image = makeImage("tessal-it/busybox-vol:" + runId());
  // There are three volumes: `fresh` is left for the driver to create, `users` is made by the user
  // without labels, and `theirs` is marked managed but by another store.
  const std::string fresh = "it-fresh-" + runId(), users = "it-users-" + runId(), theirs = "it-theirs-" + runId();
  volumes_.insert(volumes_.end(), {users, fresh, theirs});
  ASSERT_EQ(docker({"volume", "create", users}).status, 0);
  // The note written here is checked at 454 to show the refused mount left the user's data
  // untouched.
  ASSERT_EQ(docker({"run", "--rm", "-v", users + ":/d", image, "sh", "-c", "echo kept > /d/note"}).status, 0);
  ASSERT_EQ(docker({"volume", "create", "--label", "tessal.managed=1", "--label", "tessal.store=other-" + runId(), theirs})
                .status,
            0);
  auto mounting = [&](const std::string& volume) {
    return parse(fmt::format(R"({{"image":"{}","cmd":["/bin/sleep","600"],"volumes":[{{"source":"{}","target":"/v"}}]}})",
                             image, volume));
  };
  auto labels = [&](const std::string& volume) {
    return docker({"volume", "inspect", "-f", "{{json .Labels}}", volume}).out;
  };

  std::string id = instance("vol");
  Spec spec = mounting(fresh);
  auto created = driver_.Apply({}, id, "tpl", spec);
  ASSERT_TRUE(created) << created.error().message();
  // The volume carries the store's mark (and, in a named suite run, that run's label).
  auto freshLabels = nlohmann::json::parse(labels(fresh));
  EXPECT_EQ(freshLabels.value("tessal.managed", ""), "1");
  EXPECT_EQ(freshLabels.value("tessal.store", ""), driver_.StoreMark());
  // The file written before the replacement is read back after it, which proves the recreated
  // container mounts the same volume rather than a new one.
  ASSERT_EQ(docker({"exec", "tessal-" + id, "sh", "-c", "echo mine > /v/note"}).status, 0);
  spec.env["MODE"] = "changed";
  auto recreated = driver_.Apply({}, id, "tpl", spec);
  ASSERT_TRUE(recreated) << recreated.error().message();
  EXPECT_EQ(docker({"exec", "tessal-" + id, "sh", "-c", "read line < /v/note; echo $line"}).out, "mine\n");

  // Each pair is a volume name and the reason the error must give. The proxy's volume is refused
  // by name, even though this test never creates it.
  const std::pair<std::string, std::string> refused[] = {
      {users, "exists without this store's mark"},
      {theirs, "exists without this store's mark"},
      {"tessal-caddy-data", "is the agent's own"},
  };
  for (const auto& [volume, why] : refused) {
    SCOPED_TRACE(volume);
    std::string other = instance("mount");
    auto applied = driver_.Apply({}, other, "tpl", mounting(volume));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(),
              fmt::format("create container: volume \"{}\" {}: a template mounts only volumes of its store", volume, why));
    // A refused mount must leave no container behind, not even a stopped one.
    EXPECT_NE(docker({"container", "inspect", "tessal-" + other}).status, 0);
  }
  // The engine prints `null` for a volume without labels, so the driver never put its mark on the
  // user's volume.
  EXPECT_EQ(labels(users), "null\n");
  auto note = docker({"run", "--rm", "-v", users + ":/d", image, "sh", "-c", "read line < /d/note; echo $line"});
  EXPECT_EQ(note.out, "kept\n") << note.err;
}

TEST_F(DockerDriverTest, NetworksAreEnsuredOnceAndConnectedOnce) {
  std::string network = "tessal-it-" + runId();
  networks_.push_back(network);
  // The second call must find the network made by the first and not create a duplicate.
  ASSERT_TRUE(driver_.EnsureNetwork({}, network));
  ASSERT_TRUE(driver_.EnsureNetwork({}, network));
  auto ls = docker({"network", "ls", "--filter", "label=tessal.managed=1", "--format", "{{.Name}}"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  // This counts whole lines equal to the name. A match must start at offset 0 or right after a
  // newline, so a longer name that merely ends with this one (say `xtessal-it-…`) is not counted.
  int same = 0;
  for (size_t pos = 0; (pos = ls.out.find(network + "\n", pos)) != std::string::npos; pos += network.size()) {
    if (pos == 0 || ls.out[pos - 1] == '\n') ++same;
  }
  EXPECT_EQ(same, 1) << ls.out;

  std::string image = makeImage("tessal-it/busybox-net:" + runId());
  std::string id = instance("net");
  auto created = driver_.Apply({}, id, "tpl", parse(fmt::format(R"({{"image":"{}"}})", image)));
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(driver_.ConnectContainerToNetwork({}, "tessal-" + id, network));
  // The engine refuses a second connection with 403 "already exists".
  auto twice = driver_.ConnectContainerToNetwork({}, "tessal-" + id, network);
  EXPECT_TRUE(twice) << twice.error().message();
  auto inspected = driver_.Inspect({}, "tessal-" + id);
  ASSERT_TRUE(inspected && inspected->has_value());
  EXPECT_TRUE((**inspected)["NetworkSettings"]["Networks"].contains(network));
}

TEST_F(DockerDriverTest, MissingImageIsAnEngineAnswerNotATransientFailure) {
  // Nothing listens on port 1: the engine's pull fails with its own
  // "connection refused", which must not read as our engine being away.
  std::string id = instance("missing");
  auto applied =
      driver_.Apply({}, id, "tpl", parse(fmt::format(R"({{"image":"127.0.0.1:1/tessal-missing:{}"}})", runId())));
  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error().message(), HasSubstr("pull image 127.0.0.1:1/tessal-missing:"));
  EXPECT_THAT(applied.error().message(), HasSubstr("pull failed: "));
  // The failure must be classed as the engine's own answer and not as a network fault. Otherwise
  // the refused pull would look like the engine being unreachable and could be retried as
  // transient.
  EXPECT_TRUE(is(applied.error(), ErrEngineAnswer));
  EXPECT_FALSE(isTransientNetErr(applied.error()));
}

// A free loopback port for the registry.
int freePort() {
  // Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads which one
  // it chose. The socket is closed so the registry can bind the port; 0 is returned when bind or
  // getsockname fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

class RegistryPullTest : public DockerDriverTest {
 protected:
  void SetUp() override {
    DockerDriverTest::SetUp();
    // When the base SetUp skipped for lack of an engine, no registry is started.
    if (IsSkipped()) return;
    int port = freePort();
    ASSERT_NE(port, 0);
    auto started = tt::runProgram(
        {tessal::testing::dockerFixture("local-registry").string(), "start", registryDir_.path().string(), std::to_string(port)},
        scratch_.path());
    ASSERT_EQ(started.status, 0) << started.err;
    registry_ = fmt::format("127.0.0.1:{}", port);
  }

  // The base TearDown runs first, removing the containers and images that came from the registry,
  // and only then is the registry stopped.
  void TearDown() override {
    DockerDriverTest::TearDown();
    (void)tt::runProgram({tessal::testing::dockerFixture("local-registry").string(), "stop", registryDir_.path().string()}, scratch_.path());
  }

  // Pushes a fresh image to the registry and removes it locally.
  std::string pushed(const std::string& name) {
    std::string ref = fmt::format("{}/tessal-it/{}:{}", registry_, name, runId());
    makeImage(ref);
    auto push = docker({"push", ref});
    EXPECT_EQ(push.status, 0) << push.out << push.err;
    auto rmi = docker({"image", "rm", ref});
    EXPECT_EQ(rmi.status, 0) << rmi.err;
    return ref;
  }

  tt::TempDir registryDir_;
  std::string registry_;
};

TEST_F(RegistryPullTest, PullReportsRisingProgressToCompletion) {
  std::string ref = pushed("pull");
  std::string id = instance("pull");
  auto pulled = driver_.PullImageFor({}, id, ref);
  ASSERT_TRUE(pulled) << pulled.error().message();
  auto reports = reporter_.reports();
  ASSERT_FALSE(reports.empty());
  // Every report must be in the `pulling` phase and name this instance.
  EXPECT_THAT(reports, Each(Field(&testing::Report::phase, "pulling")));
  EXPECT_THAT(reports, Each(Field(&testing::Report::instance, id)));
  // A percent of -1 is skipped because it is read as unknown progress. The known percents must
  // never fall and must end at exactly 100.
  int last = -1;
  for (const auto& r : reports) {
    if (r.percent == -1) continue;
    EXPECT_GE(r.percent, last);
    last = r.percent;
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(docker({"image", "inspect", ref}).status, 0);

  // Present now: no second pull, no reports.
  ASSERT_TRUE(driver_.PullImageFor({}, id, ref));
  EXPECT_EQ(reporter_.reports().size(), reports.size());
}

// An image the agent pulled can be pulled again: removing its last
// instance reclaims it.
TEST_F(RegistryPullTest, RemovingTheInstanceReclaimsAPulledImage) {
  // Unlike an imported image, which the first test keeps, an image pulled from a registry can be
  // fetched again. So removing its last instance deletes it, and `image inspect` then fails.
  std::string ref = pushed("reclaim");
  std::string id = instance("reclaim");
  auto created = driver_.Apply({}, id, "tpl", parse(fmt::format(R"({{"image":"{}","cmd":["/bin/sleep","600"]}})", ref)));
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(driver_.Remove({}, id));
  EXPECT_NE(docker({"image", "inspect", ref}).status, 0);
  EXPECT_TRUE(log_.has({"reclaimed orphaned image"})) << log_.text();
}

TEST_F(RegistryPullTest, PinnedDigestIsVerifiedAfterThePull) {
  std::string ref = pushed("pinned");
  std::string repo = ref.substr(0, ref.rfind(':'));
  // The digest the registry gave the pushed manifest.
  auto head = tt::runProgram({"curl", "-sfI", "-H", "Accept: application/vnd.docker.distribution.manifest.v2+json",
                              fmt::format("http://{}/v2/tessal-it/pinned/manifests/{}", registry_, runId())},
                             scratch_.path());
  ASSERT_EQ(head.status, 0) << head.err;
  auto at = head.out.find("sha256:");
  ASSERT_NE(at, std::string::npos) << head.out;
  // The 71 characters are `sha256:` (7) followed by 64 hex digits.
  std::string digest = head.out.substr(at, 71);
  // The digest reference is recorded so that TearDown removes the image pulled under that name.
  images_.push_back(repo + "@" + digest);
  auto pulled = driver_.PullImage({}, repo + "@" + digest);
  EXPECT_TRUE(pulled) << pulled.error().message();
}

}  // namespace
}  // namespace tessal::container
