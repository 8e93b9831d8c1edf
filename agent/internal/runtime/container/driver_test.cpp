/*
 * Tests the container driver against a scripted engine that answers on a local socket. Each test
 * queues the replies it expects, in order, with `engine.expect`, keyed by method and path. It then
 * calls a driver method and checks three things: the requests the engine recorded (full targets,
 * headers and bodies), the error text and its classification, and the log lines and progress
 * reports. The `DriverTest` fixture builds one driver over the scripted engine, a memory log, a
 * recording reporter and a temporary data root. Its teardown fails any test that left the engine
 * with problems. Small helpers build engine list entries and pick query parameters back out of
 * recorded targets.
 */
#include "agent/internal/runtime/container/driver.h"

#include <algorithm>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "agent/internal/runtime/container/config_hash.h"
#include "agent/internal/runtime/container/engine_answer.h"
#include "agent/internal/runtime/container/scripted_engine.h"
#include "agent/internal/runtime/container/test_support.h"
#include "tests/support/program_runner.h"

namespace tessal::container {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordingReporter;
using testing::Reply;
using testing::Report;

// A spec that fails to parse fails the current test, but a default `Spec` is still returned so the
// test body can go on and report its other checks.
Spec parse(std::string_view json) {
  auto spec = ParseSpec(json);
  EXPECT_TRUE(spec) << spec.error().message();
  return spec.value_or(Spec{});
}

// Undoes form encoding, so that tests can compare query values as plain text. Each "%XX" becomes
// the byte with that hex value and each '+' becomes a space. For example "%5E%2Ftessal" becomes
// "^/tessal".
std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text. A '%' with fewer than two characters after it, as
    // in a trailing "%4", is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Skips the two hex digits just consumed; the loop's own increment then moves past the '%'.
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// The decoded value of one query parameter of a request target.
std::string queryParam(const std::string& target, const std::string& key) {
  // With no '?' in the target, find gives npos and npos + 1 wraps round to 0, so the whole target
  // is then read as the query.
  std::string query = target.substr(target.find('?') + 1);
  // The `<=` bound lets an empty final pair be visited. The loop ends once start is set to one
  // past the size, after the last '&' has been passed.
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    // Matching on "key=" rather than just the key keeps "all" from matching a parameter such as
    // "allx". The first matching pair wins.
    if (pair.starts_with(key + "=")) return percentDecode(pair.substr(key.size() + 1));
    start = end + 1;
  }
  // A sentinel that no real value in these tests takes, so that a missing parameter differs from
  // an empty one.
  return "<absent>";
}

// One engine list entry named "/tessal-i1", labelled as managed and as instance i1 with the given
// hash. Its default image id, "sha256:old", is the image `kOldImagePath` inspects. Tests that
// remove or recreate the container therefore script that inspection.
std::string listEntry(const std::string& id, const std::string& state, const std::string& hash,
                      const std::string& imageId = "sha256:old") {
  return fmt::format(
      R"({{"Id":"{}","Names":["/tessal-i1"],"State":"{}","Labels":{{"tessal.managed":"1","tessal.instance.id":"i1","tessal.config.hash":"{}"}},"ImageID":"{}"}})",
      id, state, hash, imageId);
}

// Wires one driver to the scripted engine, the memory log and a fresh data root for each test.
// Per-test state does not leak, because gtest builds a new fixture object for every `TEST_F`.
class DriverTest : public ::testing::Test {
 protected:
  // Pulls check the free space of the test's own data root: any will do.
  // The scripted engine reads exact bodies, which the suite's run label
  // would change: only the test of that label sets one.
  static void SetUpTestSuite() {
    ::setenv("TESSAL_MIN_FREE_DISK_BYTES", "1", 1);
    ::unsetenv("TESSAL_TEST_RUN");
  }
  // The driver sends its progress reports to the recording reporter, which tests read through
  // `reporter.reports()`.
  void SetUp() override { driver.SetProgress(&reporter); }
  // Runs after every test body. Any mismatch the scripted engine noted, such as an unexpected
  // request, fails the test here even if the body passed.
  void TearDown() override { EXPECT_THAT(engine.problems(), IsEmpty()); }

  // "METHOD target" of every scripted request, in order.
  std::vector<std::string> calls() const {
    // Method and full target only, the query included, so ordering checks do not depend on bodies.
    std::vector<std::string> out;
    for (const auto& rec : engine.requests()) out.push_back(rec.method + " " + rec.target);
    return out;
  }

  // Members are initialised in declaration order. The engine, log and data root must therefore be
  // declared above `driver`, whose initialiser reads the socket path, the data root path and the
  // logger from them.
  testing::ScriptedEngine engine;
  testing::MemoryLog log;
  RecordingReporter reporter;
  testsupport::TempDir dataRoot;
  Driver driver{engine.socketPath(), dataRoot.path(), log.logger()};
};

// A spec with only an image; the tests that use it compare against `hash(spec)` instead of a fixed
// hash.
constexpr const char* kSpec = R"({"image":"registry.local/app:1"})";
// The engine is scripted by path alone, so this matches the list request whatever its query holds.
constexpr const char* kFindPath = "/v1.43/containers/json";
// The '/' of the image reference is escaped as %2F in the path, while the ':' of the tag stays as
// is.
constexpr const char* kImagePath = "/v1.43/images/registry.local%2Fapp:1/json";
// The inspection of the image of listEntry, before it is offered for deletion.
constexpr const char* kOldImagePath = "/v1.43/images/sha256:old/json";
// An inspection answer with a registry digest. It is the case in which the driver goes on to
// delete the old image.
constexpr const char* kPulledImage = R"({"Id":"sha256:old","RepoDigests":["registry.local/app@sha256:abc"]})";

// ---- version ---------------------------------------------------------------

TEST_F(DriverTest, SpeaksTheOlderVersionAnEnginePingNames) {
  // The ping names 1.41, and every later request carries "/v1.41" instead of the "/v1.43" used
  // elsewhere in these tests.
  engine.setPing(200, "1.41");
  engine.expect("GET", "/v1.41/containers/json", Reply::json(200, "[]"));
  engine.expect("GET", "/v1.41/info", Reply::json(200, "{}"));
  ASSERT_TRUE(driver.List({}));
  // Requests other components make through the driver's client use it too.
  auto info = driver.HTTP().send(unixhttp::Request{.method = "GET", .target = "/info"}, {});
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->status, 200);
  // One ping serves both requests: the version is settled once and then reused.
  EXPECT_EQ(engine.pings(), 1);
}

// A caller's headers, query and body go through unchanged; only the version prefix is added to the
// target.
TEST_F(DriverTest, OwnRequestsKeepTheirContentType) {
  engine.expect("PUT", "/v1.43/containers/tessal-proxy/archive", Reply::empty(200));
  auto put = driver.HTTP().send(unixhttp::Request{.method = "PUT",
                                                  .target = "/containers/tessal-proxy/archive?path=%2Fetc",
                                                  .headers = {{"Content-Type", "application/x-tar"}},
                                                  .body = "tar bytes"},
                                {});
  ASSERT_TRUE(put) << put.error().message();
  auto rec = engine.requests().at(0);
  EXPECT_EQ(rec.target, "/v1.43/containers/tessal-proxy/archive?path=%2Fetc");
  // Header names are counted case-insensitively, so a second Content-Type under other casing,
  // added by the client, would fail the count of one.
  int types = 0;
  for (const auto& [name, value] : rec.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      ++types;
      EXPECT_EQ(value, "application/x-tar");
    }
  }
  EXPECT_EQ(types, 1);
  EXPECT_EQ(rec.body, "tar bytes");
}

// A failed ping leaves the driver on the default "/v1.43". Each later request pings again until
// one succeeds; after that no more pings are sent, so there are two pings over three lists.
TEST_F(DriverTest, PingsAgainUntilAPingSucceeds) {
  engine.setPing(500, "1.41");
  engine.expect("GET", "/v1.43/containers/json", Reply::json(200, "[]"));
  ASSERT_TRUE(driver.List({}));
  EXPECT_EQ(engine.pings(), 1);

  engine.setPing(200, "1.41");
  engine.expect("GET", "/v1.41/containers/json", Reply::json(200, "[]"));
  engine.expect("GET", "/v1.41/containers/json", Reply::json(200, "[]"));
  ASSERT_TRUE(driver.List({}));
  ASSERT_TRUE(driver.List({}));
  EXPECT_EQ(engine.pings(), 2);
}

// A non-2xx ping is reported as an engine answer, which is a different class from a transport
// failure.
TEST_F(DriverTest, Ping) {
  EXPECT_TRUE(driver.Ping({}));
  engine.setPing(500, "1.43");
  auto failed = driver.Ping({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "docker ping: unexpected status 500");
  EXPECT_TRUE(is(failed.error(), ErrEngineAnswer));
}

// No fixture here, because the socket path points at nothing. The error carries the dial failure
// in transport wording.
TEST(DriverPing, UnreachableEngine) {
  testing::MemoryLog log;
  testsupport::TempDir dataRoot;
  Driver driver("/nonexistent/docker.sock", dataRoot.path(), log.logger());
  auto failed = driver.Ping({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "docker ping: Get \"http://docker/_ping\": dial unix /nonexistent/docker.sock: connect: no such file or "
            "directory");
}

// ---- List and the retry rule -----------------------------------------------

TEST_F(DriverTest, ListsManagedContainers) {
  // The second entry has no names and no instance labels, and each missing field comes back as an
  // empty string. Of the first entry's names, only the first is used, with its leading '/'
  // dropped.
  engine.expect("GET", kFindPath, Reply::json(200, R"([
    {"Id":"c1","Names":["/tessal-i1","/alias"],"State":"running",
     "Labels":{"tessal.managed":"1","tessal.instance.id":"i1","tessal.template.id":"t1","tessal.config.hash":"h1"}},
    {"Id":"c2","State":"exited","Labels":{"tessal.managed":"1"}}])"));
  auto list = driver.List({});
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_THAT(*list, ElementsAre(ManagedContainer{"c1", "tessal-i1", "running", "i1", "t1", "h1"},
                                 ManagedContainer{"c2", "", "exited", "", "", ""}));
  // The list asks for all containers, stopped ones included, and filters on the tessal.managed=1
  // label; the filter is percent-encoded JSON.
  EXPECT_THAT(calls(), ElementsAre("GET /v1.43/containers/json?all=true&filters="
                                   "%7B%22label%22%3A%5B%22tessal.managed%3D1%22%5D%7D"));
}

// Only an error status counts as an engine answer; an answer that does not decode is classed
// differently.
TEST_F(DriverTest, ListErrors) {
  struct Row {
    const char* name;
    Reply reply;
    const char* want;
    bool engineAnswer;
  };
  const Row rows[] = {
      {"engine error status", Reply::json(500, R"({"message":"boom"})"), "list containers: status 500", true},
      {"undecodable answer", Reply::json(200, "[{"), "decode containers: unexpected end of JSON input", false},
      {"not an array", Reply::json(200, "{}"), "decode containers: json: cannot unmarshal object", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine.expect("GET", kFindPath, row.reply);
    auto list = driver.List({});
    ASSERT_FALSE(list);
    EXPECT_THAT(list.error().message(), HasSubstr(row.want));
    EXPECT_EQ(is(list.error(), ErrEngineAnswer), row.engineAnswer);
  }
}

// A connection reset is retried once. A second reset, a hang that runs into the request timeout,
// or an error status each fail on their first occurrence, as the request count per row shows.
TEST(DriverRetry, ListRetriesOnceOnTransientTransportErrors) {
  struct Row {
    const char* name;
    std::vector<Reply> replies;
    const char* wantErr;  // nullptr: success
  };
  const Row rows[] = {
      {"reset then success", {Reply::reset(), Reply::json(200, "[]")}, nullptr},
      {"reset twice", {Reply::reset(), Reply::reset()}, "list containers: Get \"http://docker/v1.43/containers/json?"},
      {"timeout is not retried", {Reply::hang()}, "i/o timeout"},
      {"status is not retried", {Reply::json(503, "{}")}, "list containers: status 503"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ScriptedEngine engine;
    testing::MemoryLog log;
    testsupport::TempDir dataRoot;
    // The 400 ms request timeout keeps the hanging row short.
    Driver driver(engine.socketPath(), dataRoot.path(), log.logger(),
                  EngineTimeouts{.request = std::chrono::milliseconds(400)});
    for (const Reply& reply : row.replies) engine.expect("GET", kFindPath, reply);
    auto started = std::chrono::steady_clock::now();
    auto list = driver.List({});
    if (row.wantErr == nullptr) {
      ASSERT_TRUE(list) << list.error().message();
      // A retried list takes at least 150 ms, so the driver waits before it sends the second
      // request.
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
    } else {
      ASSERT_FALSE(list);
      EXPECT_THAT(list.error().message(), HasSubstr(row.wantErr));
    }
    // One recorded request per queued reply, which proves that no row retried more or less than
    // scripted.
    EXPECT_EQ(engine.requests().size(), row.replies.size());
    EXPECT_THAT(engine.problems(), IsEmpty());
  }
}

// After both attempts fail, the error still reads as a transient network error to callers that
// decide whether to retry.
TEST(DriverRetry, ResetIsWordedAsTransient) {
  testing::ScriptedEngine engine;
  testing::MemoryLog log;
  testsupport::TempDir dataRoot;
  Driver driver(engine.socketPath(), dataRoot.path(), log.logger());
  engine.expect("GET", kFindPath, Reply::reset()).expect("GET", kFindPath, Reply::reset());
  auto list = driver.List({});
  ASSERT_FALSE(list);
  EXPECT_TRUE(isTransientNetErr(list.error())) << list.error().message();
}

// ---- Apply -------------------------------------------------------------------

TEST_F(DriverTest, ApplyCreatesTheContainerWithTheFullBody) {
  // Chosen to exercise the body rules. The env keys are given out of order and one value contains
  // '<'. The caller's labels include `tessal.managed` set to "0", which must not survive.
  // Container port 80 is published twice, and the volume is named rather than a path.
  Spec spec = parse(R"({
    "image":"registry.local/app:1",
    "cmd":["serve","--port","80"],
    "env":{"B":"2","A":"x<y"},
    "labels":{"team":"web","tessal.managed":"0"},
    "ports":[{"host":8080,"container":80},{"host":9090,"container":80},{"host":8443,"container":443}],
    "volumes":[{"source":"cache","target":"/cache"}],
    "network":"edge"})");
  // The request order, seven in all, is: find, image inspection, network inspection, volume
  // inspection, volume creation, container creation and start.
  engine.expect("GET", kFindPath, Reply::json(200, "[]"));
  engine.expect("GET", kImagePath, Reply::json(200, "{}"));
  engine.expect("GET", "/v1.43/networks/edge", Reply::json(200, "{}"));
  engine.expect("GET", "/v1.43/volumes/cache", Reply::json(404, R"({"message":"get cache: no such volume"})"));
  engine.expect("POST", "/v1.43/volumes/create",
                Reply::json(201, R"({"Name":"cache","Labels":{"tessal.managed":"1"}})"));
  engine.expect("POST", "/v1.43/containers/create", Reply::json(201, R"({"Id":"new"})"));
  engine.expect("POST", "/v1.43/containers/tessal-i-1/start", Reply::empty(204));

  auto changed = driver.Apply({}, "i-1", "t1", spec);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);

  auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 7u);
  // The named volume exists, labelled as the store's, before the container
  // that mounts it.
  EXPECT_EQ(requests[4].body, R"({"Name":"cache","Labels":{"tessal.managed":"1"}})");
  // The name filter is an anchored, escaped regular expression.
  EXPECT_EQ(queryParam(requests[0].target, "all"), "true");
  // The instance id sits between "^/" and "$", so a container whose name merely contains
  // "tessal-i-1" does not match.
  EXPECT_EQ(queryParam(requests[0].target, "filters"), R"({"name":["^/tessal-i-1$"]})");
  EXPECT_EQ(requests[5].target, "/v1.43/containers/create?name=tessal-i-1");
  std::string contentType;
  EXPECT_TRUE(requests[5].hasHeader("Content-Type", &contentType));
  EXPECT_EQ(contentType, "application/json");
  EXPECT_EQ(requests[5].body,
            R"({"Image":"registry.local/app:1","Cmd":["serve","--port","80"],"Env":["A=x\u003cy","B=2"],)"
            R"("Labels":{"team":"web","tessal.config.hash":")" +
                hash(spec) +
                R"(","tessal.instance.id":"i-1","tessal.managed":"1","tessal.template.id":"t1"},)"
                R"("ExposedPorts":{"443/tcp":{},"80/tcp":{}},)"
                R"("HostConfig":{"Binds":["cache:/cache:rw"],"PortBindings":{"443/tcp":[{"HostIp":"0.0.0.0","HostPort":"8443"}],)"
                R"("80/tcp":[{"HostIp":"0.0.0.0","HostPort":"9090"}]},"NetworkMode":"edge",)"
                R"("RestartPolicy":{"Name":"unless-stopped"}},"NetworkingConfig":{"EndpointsConfig":{"edge":{}}}})");
  // Two reports, one for creating and one for starting, both with -1 in the progress field; no
  // pull report is made, because the image was already present.
  EXPECT_THAT(reporter.reports(), ElementsAre(Report{"i-1", "creating", -1}, Report{"i-1", "starting", -1}));
}

// An empty cmd list and an empty ports list leave out Cmd, ExposedPorts and PortBindings entirely.
// No network or volumes means HostConfig holds only the restart policy.
TEST_F(DriverTest, ApplyMinimalBodyLeavesOptionalKeysOut) {
  engine.expect("GET", kFindPath, Reply::json(200, "[]"));
  engine.expect("GET", kImagePath, Reply::json(200, "{}"));
  engine.expect("POST", "/v1.43/containers/create", Reply::json(201, "{}"));
  engine.expect("POST", "/v1.43/containers/tessal-i1/start", Reply::empty(204));
  Spec spec = parse(R"({"image":"registry.local/app:1","cmd":[],"ports":[]})");
  ASSERT_TRUE(driver.Apply({}, "i1", "t1", spec));
  EXPECT_EQ(engine.requests()[2].body, R"({"Image":"registry.local/app:1","Labels":{"tessal.config.hash":")" +
                                           hash(spec) +
                                           R"(","tessal.instance.id":"i1","tessal.managed":"1","tessal.template.id":"t1"},)"
                                           R"("HostConfig":{"RestartPolicy":{"Name":"unless-stopped"}}})");
}

// A running container with the current hash is left alone: one lookup, no change reported and no
// progress.
TEST_F(DriverTest, ApplyLeavesARunningContainerWithTheSameHashAlone) {
  Spec spec = parse(kSpec);
  engine.expect("GET", kFindPath, Reply::json(200, "[" + listEntry("c1", "running", hash(spec)) + "]"));
  auto changed = driver.Apply({}, "i1", "t1", spec);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_FALSE(*changed);
  EXPECT_EQ(engine.requests().size(), 1u);
  EXPECT_THAT(reporter.reports(), IsEmpty());
}

// There are three stale cases. An exited container with the same hash is first started, and only
// when that start fails is it deleted. A different hash leads to deletion straight away, running
// or not. Either way the old image is then offered for reclaiming.
TEST_F(DriverTest, ApplyRecreatesAStaleContainer) {
  Spec spec = parse(kSpec);
  struct Row {
    const char* name;
    std::string state;
    std::string hash;
  };
  const Row rows[] = {
      {"same hash but exited, and it will not start", "exited", hash(spec)},
      {"other hash while running", "running", "0ld"},
      {"other hash while stopped", "exited", "0ld"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = engine.requests().size();
    engine.expect("GET", kFindPath, Reply::json(200, "[" + listEntry("c1", row.state, row.hash) + "]"));
    // Only the same-hash row tries the extra start. The 500 it gets is not returned as an error;
    // the driver goes on to recreate.
    if (row.hash == hash(spec)) {
      engine.expect("POST", "/v1.43/containers/tessal-i1/start", Reply::json(500, R"({"message":"no such network"})"));
    }
    engine.expect("DELETE", "/v1.43/containers/c1", Reply::empty(204));
    engine.expect("GET", kImagePath, Reply::json(200, "{}"));
    engine.expect("POST", "/v1.43/containers/create", Reply::json(201, "{}"));
    engine.expect("POST", "/v1.43/containers/tessal-i1/start", Reply::empty(204));
    engine.expect("GET", kOldImagePath, Reply::json(200, kPulledImage));
    engine.expect("DELETE", "/v1.43/images/sha256:old", Reply::json(200, "[]"));
    auto changed = driver.Apply({}, "i1", "t1", spec);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_TRUE(*changed);
    // The delete is forced and removes the container's anonymous volumes too. It is the third call
    // when a start came first and the second otherwise.
    EXPECT_EQ(calls()[before + (row.hash == hash(spec) ? 2 : 1)], "DELETE /v1.43/containers/c1?force=true&v=true");
    // The log line records why the container was replaced: its state and both hashes.
    EXPECT_TRUE(log.has({R"("msg":"recreate container")", R"("component":"docker")", R"("instance":"i1")",
                         "\"reason_state\":\"" + row.state + "\"", "\"hash_existing\":\"" + row.hash + "\"",
                         "\"hash_new\":\"" + hash(spec) + "\""}))
        << log.text();
    EXPECT_TRUE(log.has({"reclaimed orphaned image", "sha256:old"}));
  }
}

// A paused or quit app's container, or one an engine's stop left: started as
// it is, with what it wrote, instead of being made anew.
TEST_F(DriverTest, ApplyStartsAStoppedContainerWithTheSameHash) {
  Spec spec = parse(kSpec);
  for (const char* state : {"exited", "created"}) {
    SCOPED_TRACE(state);
    engine.expect("GET", kFindPath, Reply::json(200, "[" + listEntry("c1", state, hash(spec)) + "]"));
    engine.expect("POST", "/v1.43/containers/tessal-i1/start", Reply::empty(204));
    const size_t before = engine.requests().size();
    auto changed = driver.Apply({}, "i1", "t1", spec);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(engine.requests().size(), before + 2);
    EXPECT_TRUE(log.has({R"("msg":"started stopped container")", R"("instance":"i1")"})) << log.text();
  }
}

// The old container is already deleted when the pull fails, so Apply returns the error with
// nothing left running. The registry failure comes in the engine's body and is therefore classed
// as an engine answer, not as a transient network error.
TEST_F(DriverTest, ApplyFailuresAfterTheStaleContainerIsGone) {
  Spec spec = parse(kSpec);
  const std::string refused = R"({"message":"Get \"https://registry.local/v2/\": dial tcp 10.0.0.1:443: connect: connection refused"})";
  engine.expect("GET", kFindPath, Reply::json(200, "[" + listEntry("c1", "running", "0ld") + "]"));
  engine.expect("DELETE", "/v1.43/containers/c1", Reply::empty(204));
  engine.expect("GET", kImagePath, Reply::json(404, R"({"message":"no such image"})"));
  engine.expect("POST", "/v1.43/images/create", Reply::json(500, refused));
  auto changed = driver.Apply({}, "i1", "t1", spec);
  ASSERT_FALSE(changed);
  // The pull error quotes the engine's status and body word for word.
  EXPECT_EQ(changed.error().message(), "pull image registry.local/app:1: pull failed: 500 " + refused);
  // The engine's own words about a registry are not our transport failing.
  EXPECT_TRUE(is(changed.error(), ErrEngineAnswer));
  EXPECT_FALSE(isTransientNetErr(changed.error()));
}

// Creation and start answers per row. A 304 on start, meaning already started, counts as a change.
// A 400 on start and a 409 on create both fail with the engine's body, classed as engine answers.
TEST_F(DriverTest, ApplyCreateAndStartAnswers) {
  struct Row {
    const char* name;
    Reply create;
    std::optional<Reply> start;
    const char* wantErr;  // nullptr: changed
  };
  const Row rows[] = {
      {"already started", Reply::json(201, "{}"), Reply::empty(304), nullptr},
      {"missing entrypoint", Reply::json(201, "{}"),
       Reply::json(400, R"({"message":"exec: \"/app\": stat /app: no such file or directory"})"),
       R"(start container: start 400: {"message":"exec: \"/app\": stat /app: no such file or directory"})"},
      {"name taken", Reply::json(409, R"({"message":"Conflict"})"), std::nullopt,
       R"(create container: create 409: {"message":"Conflict"})"},
  };
  Spec spec = parse(kSpec);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine.expect("GET", kFindPath, Reply::json(200, "[]"));
    engine.expect("GET", kImagePath, Reply::json(200, "{}"));
    engine.expect("POST", "/v1.43/containers/create", row.create);
    // The name-conflict row never reaches the start, so none is scripted.
    if (row.start) engine.expect("POST", "/v1.43/containers/tessal-i1/start", *row.start);
    auto changed = driver.Apply({}, "i1", "t1", spec);
    if (row.wantErr == nullptr) {
      ASSERT_TRUE(changed) << changed.error().message();
      EXPECT_TRUE(*changed);
    } else {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().message(), row.wantErr);
      EXPECT_TRUE(is(changed.error(), ErrEngineAnswer));
    }
  }
}

// A bind source is checked when the container is about to be created: it must lie under the
// instance workspace, which is the data root, then the template id, then the instance id. "/data"
// lies outside it, so the check fails after the lookup and the image check but before any create
// request.
TEST_F(DriverTest, ApplyRefusesABindOutsideTheWorkspaceBeforeCreating) {
  engine.expect("GET", kFindPath, Reply::json(200, "[]"));
  engine.expect("GET", kImagePath, Reply::json(200, "{}"));
  auto changed = driver.Apply({}, "i1", "t1",
                              parse(R"({"image":"registry.local/app:1","volumes":[{"source":"/data","target":"/d"}]})"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            fmt::format(R"(create container: bind source "/data" escapes instance workspace "{}/t1/i1")",
                        dataRoot.path().string()));
}

// The lookup is the first engine request of Apply, so an unreachable socket surfaces there.
TEST_F(DriverTest, ApplyWithAnUnreachableEngineFailsAtFind) {
  testing::MemoryLog log;
  Driver gone("/nonexistent/docker.sock", dataRoot.path(), log.logger());
  auto changed = gone.Apply({}, "i1", "t1", parse(kSpec));
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().message(), HasSubstr("find container: Get \"http://docker/v1.43/containers/json?"));
}

// Writable bind directories are prepared for the image's user.
TEST_F(DriverTest, ApplyPreparesWritableBindDirectories) {
  // Changing a directory's owner to another uid needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  struct Row {
    const char* name;
    Reply imageInspect;
    uid_t wantUid;
    mode_t wantMode;
    bool warnsWorldWritable;
  };
  const Row rows[] = {
      {"numeric user with group", Reply::json(200, R"({"Config":{"User":"1234:staff"}})"), 1234, 02770, false},
      {"no user is root", Reply::json(200, R"({"Config":{"User":""}})"), 0, 02770, false},
      {"named user", Reply::json(200, R"({"Config":{"User":"app"}})"), 0, 0777, true},
      {"inspection failing", Reply::json(500, "{}"), 0, 0777, true},
  };
  const std::string templateId = "t1";
  const std::string workspace = (dataRoot.path() / templateId).string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty workspace, so the directory's mode and owner come from this
    // row's Apply alone.
    std::filesystem::remove_all(workspace);
    const std::string rw = workspace + "/i1/data";
    const std::string ro = workspace + "/i1/config";
    engine.expect("GET", kFindPath, Reply::json(200, "[]"));
    engine.expect("GET", kImagePath, Reply::json(200, "{}"));
    // The image is inspected twice: once to see that it is present, and once to read its USER for
    // the bind directories.
    engine.expect("GET", kImagePath, row.imageInspect);
    // The named volume already carries the managed label, so this fixture's driver, which has no
    // store mark, mounts it without creating it.
    engine.expect("GET", "/v1.43/volumes/cache", Reply::json(200, R"({"Name":"cache","Labels":{"tessal.managed":"1"}})"));
    engine.expect("POST", "/v1.43/containers/create", Reply::json(201, "{}"));
    engine.expect("POST", "/v1.43/containers/tessal-i1/start", Reply::empty(204));
    Spec spec = parse(fmt::format(R"({{"image":"registry.local/app:1","volumes":[
        {{"source":"{}","target":"/data"}},{{"source":"{}","target":"/config","readOnly":true}},
        {{"source":"cache","target":"/cache"}}]}})",
                                  rw, ro));
    auto changed = driver.Apply({}, "i1", templateId, spec);
    ASSERT_TRUE(changed) << changed.error().message();
    // Zero-initialised, so a failed stat leaves no stale values behind.
    struct stat st {};
    ASSERT_EQ(::stat(rw.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, row.wantUid);
    EXPECT_EQ(st.st_gid, ::getegid());
    EXPECT_EQ(st.st_mode & 07777, row.wantMode);
    EXPECT_FALSE(std::filesystem::exists(ro)) << "read-only sources are not prepared";
    EXPECT_EQ(log.has({"bind dir left world-writable: image declares a non-numeric USER", rw}),
              row.warnsWorldWritable);
    auto requests = engine.requests();
    // The second-to-last request is the container creation, the last being the start. The binds
    // keep the spec's order with :rw or :ro suffixes.
    EXPECT_THAT(requests[requests.size() - 2].body, HasSubstr(R"("Binds":[")" + rw + R"(:/data:rw",")" + ro +
                                                         R"(:/config:ro","cache:/cache:rw"])"));
  }
}

// A container can write into its workspace and plant a link where a bind
// source is still to be made; the agent must not open up the link's target.
TEST_F(DriverTest, ApplyRefusesASymbolicLinkInABindSource) {
  // The link target is a directory with mode 0700. Afterwards its mode and emptiness are checked,
  // to show the agent neither changed its permissions nor wrote through the link.
  testsupport::TempDir target;
  ASSERT_EQ(::chmod(target.path().c_str(), 0700), 0);
  const std::string templateId = "t1";
  const std::string workspace = (dataRoot.path() / templateId).string();
  struct Row {
    const char* name;
    std::string link;
    std::string source;
  };
  const Row rows[] = {
      {"the source itself", workspace + "/i1/data", workspace + "/i1/data"},
      {"a folder on the way", workspace + "/i1/nest", workspace + "/i1/nest/db"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(workspace);
    std::filesystem::create_directories(workspace + "/i1");
    // A symbolic link is placed where the agent would otherwise create a directory: either at the
    // source itself or at a folder on the way to it.
    std::filesystem::create_directory_symlink(target.path(), row.link);
    engine.expect("GET", kFindPath, Reply::json(200, "[]"));
    engine.expect("GET", kImagePath, Reply::json(200, "{}"));
    auto changed = driver.Apply(
        {}, "i1", templateId,
        parse(fmt::format(R"({{"image":"registry.local/app:1","volumes":[{{"source":"{}","target":"/data"}}]}})",
                          row.source)));
    ASSERT_FALSE(changed);
    // The error names both the bind source and the exact path component that is a link.
    EXPECT_EQ(changed.error().message(), fmt::format(R"(create container: bind dir "{}": "{}" is a symbolic link)",
                                                     row.source, row.link));
    struct stat st {};
    ASSERT_EQ(::stat(target.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(target.path()));
  }
}

// ---- Remove ------------------------------------------------------------------

TEST_F(DriverTest, Remove) {
  struct Row {
    const char* name;
    std::string found;
    std::optional<Reply> removeReply;
    std::optional<Reply> imageReply;
    bool wantRemoved;
    const char* wantErr;
  };
  const Row rows[] = {
      {"no container", "[]", std::nullopt, std::nullopt, false, nullptr},
      {"container and image deleted", "[" + listEntry("c1", "running", "h") + "]", Reply::empty(204),
       Reply::json(200, "[]"), true, nullptr},
      {"container already gone", "[" + listEntry("c1", "exited", "h") + "]", Reply::json(404, "{}"),
       Reply::json(409, R"({"message":"image is being used"})"), true, nullptr},
      {"engine refuses", "[" + listEntry("c1", "running", "h") + "]",
       Reply::json(500, R"({"message":"driver failed"})"), std::nullopt, false,
       R"(remove 500: {"message":"driver failed"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine.expect("GET", kFindPath, Reply::json(200, row.found));
    if (row.removeReply) engine.expect("DELETE", "/v1.43/containers/c1", *row.removeReply);
    if (row.imageReply) {
      engine.expect("GET", kOldImagePath, Reply::json(200, kPulledImage));
      engine.expect("DELETE", "/v1.43/images/sha256:old", *row.imageReply);
    }
    auto removed = driver.Remove({}, "i1");
    if (row.wantErr == nullptr) {
      ASSERT_TRUE(removed) << removed.error().message();
      EXPECT_EQ(*removed, row.wantRemoved);
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().message(), row.wantErr);
    }
  }
  // Logged by the "container already gone" row, whose image delete was refused with 409.
  EXPECT_TRUE(log.has({"kept image still referenced elsewhere", "sha256:old"}));
}

// Only an image a registry can give back is deleted; one made on this engine
// (no registry digest), or one the engine cannot describe, stays.
TEST_F(DriverTest, ReclaimsOnlyImagesARegistryHolds) {
  struct Row {
    const char* name;
    Reply inspection;
    bool deleted;
  };
  const Row rows[] = {
      {"pulled", Reply::json(200, kPulledImage), true},
      {"imported here", Reply::json(200, R"({"Id":"sha256:old","RepoDigests":[]})"), false},
      {"no digest list", Reply::json(200, R"({"Id":"sha256:old","RepoDigests":null})"), false},
      {"gone already", Reply::json(404, R"({"message":"no such image"})"), false},
      {"undecodable", Reply::json(200, "not json"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine.expect("GET", kFindPath, Reply::json(200, "[" + listEntry("c1", "running", "h") + "]"));
    engine.expect("DELETE", "/v1.43/containers/c1", Reply::empty(204));
    engine.expect("GET", kOldImagePath, row.inspection);
    if (row.deleted) engine.expect("DELETE", "/v1.43/images/sha256:old", Reply::json(200, "[]"));
    const size_t before = engine.requests().size();
    auto removed = driver.Remove({}, "i1");
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_TRUE(*removed);
    EXPECT_EQ(engine.requests().size(), before + (row.deleted ? 4u : 3u));
  }
}

// A template mounts only volumes of its own store: one made now, once
// however often it is mounted, with the store's mark, or one that carries
// the mark already. Any other is refused before the container is made, and
// so is a name of the agent's own, without asking the engine.
TEST_F(DriverTest, ATemplateMountsOnlyItsStoresVolumes) {
  // The fifth constructor argument gives this driver the store mark "mine", which it writes as the
  // tessal.store label.
  Driver mine(engine.socketPath(), dataRoot.path(), log.logger(), {}, "mine");
  const std::string ours = R"({"tessal.managed":"1","tessal.store":"mine"})";
  struct Row {
    const char* name;
    std::string volume;
    // Each volume appears twice in the spec, once per mount target, yet is inspected and created
    // at most once.
    std::optional<Reply> inspect;  // none: no request
    std::optional<Reply> create;   // none: no request
    std::string wantErr;           // empty: the container is made
  };
  auto exists = [](const std::string& labels) { return Reply::json(200, R"({"Name":"v","Labels":)" + labels + "}"); };
  const std::string refused = R"(create container: volume "v" exists without this store's mark: a template mounts only volumes of its store)";
  const Row rows[] = {
      {"made now", "v", Reply::json(404, "{}"), Reply::json(201, R"({"Name":"v","Labels":)" + ours + "}"), ""},
      {"made earlier by this store", "v", exists(ours), std::nullopt, ""},
      {"the user's own", "v", exists("null"), std::nullopt, refused},
      {"another store's", "v", exists(R"({"tessal.managed":"1","tessal.store":"theirs"})"), std::nullopt, refused},
      {"made meanwhile by the user", "v", Reply::json(404, "{}"), Reply::json(201, R"({"Name":"v"})"), refused},
      {"the proxy's", "tessal-caddy-data", std::nullopt, std::nullopt,
       R"(create container: volume "tessal-caddy-data" is the agent's own: a template mounts only volumes of its store)"},
      {"another of the agent's names", "tessal-blog_db", std::nullopt, std::nullopt,
       R"(create container: volume "tessal-blog_db" is the agent's own: a template mounts only volumes of its store)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine.expect("GET", kFindPath, Reply::json(200, "[]"));
    engine.expect("GET", kImagePath, Reply::json(200, "{}"));
    if (row.inspect) engine.expect("GET", "/v1.43/volumes/" + row.volume, *row.inspect);
    if (row.create) engine.expect("POST", "/v1.43/volumes/create", *row.create);
    if (row.wantErr.empty()) {
      engine.expect("POST", "/v1.43/containers/create", Reply::json(201, "{}"));
      engine.expect("POST", "/v1.43/containers/tessal-i1/start", Reply::empty(204));
    }
    const size_t before = engine.requests().size();
    auto applied = mine.Apply({}, "i1", "t1", parse(fmt::format(R"({{"image":"registry.local/app:1","volumes":[
        {{"source":"{0}","target":"/a"}},{{"source":"{0}","target":"/b"}}]}})", row.volume)));
    if (row.wantErr.empty()) {
      ASSERT_TRUE(applied) << applied.error().message();
    } else {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().message(), row.wantErr);
    }
    if (row.create) {
      // The fourth request after the lookup started is the volume creation: lookup, image,
      // inspection, creation. It carries both the managed label and the store mark.
      EXPECT_EQ(engine.requests()[before + 3].body, R"({"Name":"v","Labels":)" + ours + "}");
    }
    EXPECT_THAT(engine.problems(), IsEmpty());
  }

  // A volume the engine fails to create is an engine answer, and the container is never created.
  engine.expect("GET", kFindPath, Reply::json(200, "[]"));
  engine.expect("GET", kImagePath, Reply::json(200, "{}"));
  engine.expect("GET", "/v1.43/volumes/v", Reply::json(404, "{}"));
  engine.expect("POST", "/v1.43/volumes/create", Reply::json(500, R"({"message":"disk full"})"));
  auto failed = mine.Apply({}, "i1", "t1", parse(R"({"image":"registry.local/app:1","volumes":[{"source":"v","target":"/a"}]})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), R"(create container: create volume "v": 500 {"message":"disk full"})");
  EXPECT_TRUE(is(failed.error(), ErrEngineAnswer));
}

// An id not of the one form names nothing; a container of the instance's
// name that is not the instance's (the proxy "tessal-caddy" for an id
// "caddy" an older agent took) is neither replaced nor deleted.
TEST_F(DriverTest, OnlyTheInstancesOwnContainerIsReplacedOrDeleted) {
  // The id "caddy" would produce "tessal-caddy", one of the agent's own names. It is refused
  // before any engine request.
  auto refused = driver.Apply({}, "caddy", "t1", parse(kSpec));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            R"(invalid instance id "caddy": "tessal-caddy" is the name of one of the agent's own objects)");
  EXPECT_TRUE(engine.requests().empty());

  // A container with the instance's name but with a different role and no instance label: Apply
  // refuses it, and Remove reports false without deleting anything.
  const std::string proxy =
      R"([{"Id":"p1","Names":["/tessal-i1"],"State":"running","Labels":{"tessal.managed":"1","tessal.role":"ingress"}}])";
  engine.expect("GET", kFindPath, Reply::json(200, proxy));
  auto applied = driver.Apply({}, "i1", "t1", parse(kSpec));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), R"(container "tessal-i1" is not this instance's)");
  engine.expect("GET", kFindPath, Reply::json(200, proxy));
  auto removed = driver.Remove({}, "i1");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(*removed);

  // An id an older agent stored, holding regular-expression characters,
  // finds only the container of exactly its name.
  engine.expect("GET", kFindPath, Reply::json(200, "[]"));
  // The '.' and '*' of the id are escaped in the name filter, so the regex matches only
  // "/tessal-i.1*" itself.
  ASSERT_TRUE(driver.Remove({}, "i.1*"));
  // The doubled backslashes are JSON escaping; the regex the engine reads is ^/tessal-i\.1\*$.
  EXPECT_EQ(queryParam(engine.requests().back().target, "filters"), R"({"name":["^/tessal-i\\.1\\*$"]})");
  EXPECT_THAT(engine.problems(), IsEmpty());
}

// ---- Several agents on one engine ------------------------------------------

// Containers of three owners named "tessal-i1": this store, another store and
// nobody (made before containers were marked).
std::string markedEntry(const std::string& id, const std::string& mark) {
  std::string store = mark.empty() ? "" : R"(,"tessal.store":")" + mark + '"';
  return fmt::format(
      R"({{"Id":"{}","Names":["/tessal-i1"],"State":"running","Labels":{{"tessal.managed":"1","tessal.instance.id":"i1"{}}},"ImageID":"sha256:old"}})",
      id, store);
}

// List keeps the container marked "mine" and the unmarked one, and drops the one marked by another
// store. Remove deletes those two kinds only. A foreign container gives false, with the lookup as
// its only request.
TEST_F(DriverTest, TouchesOnlyContainersWithItsOwnStoreMarkOrNone) {
  Driver mine(engine.socketPath(), dataRoot.path(), log.logger(), {}, "mine");
  EXPECT_EQ(mine.StoreMark(), "mine");

  engine.expect("GET", kFindPath,
                Reply::json(200, "[" + markedEntry("own", "mine") + "," + markedEntry("foreign", "theirs") + "," +
                                     markedEntry("legacy", "") + "]"));
  auto listed = mine.List({});
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> ids;
  for (const auto& c : *listed) ids.push_back(c.ID);
  EXPECT_THAT(ids, ElementsAre("own", "legacy"));

  struct Row {
    const char* name;
    std::string mark;
    bool removable;
  };
  const Row rows[] = {{"own mark", "mine", true}, {"no mark", "", true}, {"another store's mark", "theirs", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine.expect("GET", kFindPath, Reply::json(200, "[" + markedEntry("c1", row.mark) + "]"));
    if (row.removable) {
      engine.expect("DELETE", "/v1.43/containers/c1", Reply::empty(204));
      // A 404 on the image inspection means no image deletion follows.
      engine.expect("GET", kOldImagePath, Reply::json(404, "{}"));
    }
    auto removed = mine.Remove({}, "i1");
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, row.removable);
  }

  // Another store's container of the same name is neither replaced nor
  // deleted; the engine sees nothing but the lookup.
  size_t before = engine.requests().size();
  engine.expect("GET", kFindPath, Reply::json(200, "[" + markedEntry("c1", "theirs") + "]"));
  auto applied = mine.Apply({}, "i1", "t1", parse(kSpec));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), R"(container "tessal-i1" belongs to another agent's store)");
  // Exactly one request, the lookup: a foreign container is not started, deleted or replaced.
  EXPECT_EQ(engine.requests().size(), before + 1);
}

// The store mark is written into container labels and also into the labels of networks the driver
// creates.
TEST_F(DriverTest, CreatedContainersCarryTheStoreMark) {
  Driver mine(engine.socketPath(), dataRoot.path(), log.logger(), {}, "mine");
  engine.expect("GET", kFindPath, Reply::json(200, "[]"));
  engine.expect("GET", kImagePath, Reply::json(200, "{}"));
  engine.expect("POST", "/v1.43/containers/create", Reply::json(201, "{}"));
  engine.expect("POST", "/v1.43/containers/tessal-i1/start", Reply::empty(204));
  ASSERT_TRUE(mine.Apply({}, "i1", "t1", parse(kSpec)));
  auto body = nlohmann::json::parse(engine.requests()[2].body);
  EXPECT_EQ(body["Labels"]["tessal.store"], "mine");

  // So do the networks it makes.
  engine.expect("GET", "/v1.43/networks/tessal-edge", Reply::json(404, "{}"));
  engine.expect("POST", "/v1.43/networks/create", Reply::json(201, R"({"Id":"n1"})"));
  ASSERT_TRUE(mine.EnsureNetwork({}, "tessal-edge"));
  auto network = nlohmann::json::parse(engine.requests().back().body);
  EXPECT_EQ(network["Labels"]["tessal.store"], "mine");
}

// A suite names its run in TESSAL_TEST_RUN, and what the drivers of its
// tests make carry that name: its machine-state check tells the proxies of
// its own tests by it from the machine's and from other runs'.
TEST_F(DriverTest, ObjectsMadeInANamedTestRunCarryItsName) {
  // The outer value is saved and restored at the end, so other tests see the environment as it
  // was.
  const char* outer = std::getenv("TESSAL_TEST_RUN");
  const std::optional<std::string> saved = outer == nullptr ? std::nullopt : std::optional<std::string>(outer);
  for (const std::optional<std::string>& run : {std::optional<std::string>("run-7"), std::optional<std::string>()}) {
    SCOPED_TRACE(run.value_or("no run named"));
    if (run) ::setenv("TESSAL_TEST_RUN", run->c_str(), 1);
    else ::unsetenv("TESSAL_TEST_RUN");
    // A new driver is made after the variable is set in each round, so each round's objects carry
    // that round's run name or none.
    Driver made(engine.socketPath(), dataRoot.path(), log.logger(), {}, "mine");
    engine.expect("GET", "/v1.43/networks/tessal-edge", Reply::json(404, "{}"));
    engine.expect("POST", "/v1.43/networks/create", Reply::json(201, R"({"Id":"n1"})"));
    ASSERT_TRUE(made.EnsureNetwork({}, "tessal-edge"));
    auto labels = nlohmann::json::parse(engine.requests().back().body)["Labels"];
    EXPECT_EQ(labels["tessal.store"], "mine");
    // When no run is named, the label must be absent, not empty. `value` with a default tells the
    // two apart.
    EXPECT_EQ(labels.value("tessal.test.run", "<none>"), run.value_or("<none>"));

    // So do the instance containers.
    engine.expect("GET", kFindPath, Reply::json(200, "[]"));
    engine.expect("GET", kImagePath, Reply::json(200, "{}"));
    engine.expect("POST", "/v1.43/containers/create", Reply::json(201, "{}"));
    engine.expect("POST", "/v1.43/containers/tessal-i1/start", Reply::empty(204));
    ASSERT_TRUE(made.Apply({}, "i1", "t1", parse(R"({"image":"registry.local/app:1","cmd":[],"ports":[]})")));
    auto requests = engine.requests();
    // Requests build up over both rounds, so the search runs backwards to find this round's
    // creation.
    auto create = std::find_if(requests.rbegin(), requests.rend(),
                               [](const auto& r) { return r.target.starts_with("/v1.43/containers/create"); });
    ASSERT_NE(create, requests.rend());
    labels = nlohmann::json::parse(create->body)["Labels"];
    EXPECT_EQ(labels["tessal.instance.id"], "i1");
    EXPECT_EQ(labels.value("tessal.test.run", "<none>"), run.value_or("<none>"));
  }
  // This restores the outer run name, or removes the variable when there was none before.
  if (saved) ::setenv("TESSAL_TEST_RUN", saved->c_str(), 1);
  else ::unsetenv("TESSAL_TEST_RUN");
}

// ---- Pulls -------------------------------------------------------------------

const char* kPullStream =
    "{\"status\":\"Pulling from app\",\"id\":\"1\"}\r\n"
    "{\"status\":\"Downloading\",\"progressDetail\":{\"current\":50,\"total\":200},\"id\":\"a\"}\r\n"
    "{\"status\":\"Already exists\",\"progressDetail\":{},\"id\":\"b\"}\r\n"
    "{\"status\":\"Download complete\",\"progressDetail\":{},\"id\":\"a\"}\r\n"
    "{\"status\":\"Pull complete\",\"progressDetail\":{},\"id\":\"a\"}\r\n"
    "{\"status\":\"Status: Downloaded newer image for registry.local/app:1\"}\r\n";

// The stream reports 50 of 200 bytes for layer "a", which is 25, and the pull ends at 100. The
// pull names the image in the query, where ':' is escaped as %3A. It carries an empty
// X-Registry-Auth header and no body.
TEST_F(DriverTest, PullImageForReportsProgress) {
  engine.expect("GET", kImagePath, Reply::json(404, "{}"));
  engine.expect("POST", "/v1.43/images/create", Reply::json(200, kPullStream));
  auto pulled = driver.PullImageFor({}, "i1", "registry.local/app:1");
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_THAT(reporter.reports(), ElementsAre(Report{"i1", "pulling", 25}, Report{"i1", "pulling", 25},
                                              Report{"i1", "pulling", 100}));
  auto pull = engine.requests()[1];
  EXPECT_EQ(pull.target, "/v1.43/images/create?fromImage=registry.local%2Fapp%3A1");
  std::string auth = "unset";
  EXPECT_TRUE(pull.hasHeader("X-Registry-Auth", &auth));
  EXPECT_EQ(auth, "");
  EXPECT_EQ(pull.body, "");
}

// `PullImage` takes no instance, so there is nobody to report to and the reporter stays empty.
TEST_F(DriverTest, PullImageWithoutInstanceReportsNothing) {
  engine.expect("GET", kImagePath, Reply::json(404, "{}"));
  engine.expect("POST", "/v1.43/images/create", Reply::json(200, kPullStream));
  ASSERT_TRUE(driver.PullImage({}, "registry.local/app:1"));
  EXPECT_THAT(reporter.reports(), IsEmpty());
}

// An image referenced by digest that is already present gets only the presence check: no pull and
// no digest verification.
TEST_F(DriverTest, PresentImageIsNeitherPulledNorVerified) {
  engine.expect("GET", "/v1.43/images/registry.local%2Fapp@sha256:abc/json", Reply::json(200, "{}"));
  ASSERT_TRUE(driver.PullImageFor({}, "i1", "registry.local/app@sha256:abc"));
  EXPECT_EQ(engine.requests().size(), 1u);
}

// After a pull by digest, the inspection must list an entry whose part after '@' is the expected
// digest. The repository does not have to match. A bare "sha256:abc" without a repository does not
// count, so the second row fails.
TEST_F(DriverTest, PulledDigestVerification) {
  const char* image = "registry.local/app@sha256:abc";
  const char* inspectPath = "/v1.43/images/registry.local%2Fapp@sha256:abc/json";
  struct Row {
    const char* name;
    Reply inspect;
    const char* wantErr;
  };
  const Row rows[] = {
      {"same digest under another repository", Reply::json(200, R"({"RepoDigests":["mirror/app@sha256:abc"]})"),
       nullptr},
      {"other digest", Reply::json(200, R"({"RepoDigests":["registry.local/app@sha256:fff","sha256:abc"]})"),
       R"(verify digest: pulled image "registry.local/app@sha256:abc" does not report expected digest sha256:abc)"},
      {"no digests", Reply::json(200, "{}"),
       R"(verify digest: pulled image "registry.local/app@sha256:abc" does not report expected digest sha256:abc)"},
      {"inspection refused", Reply::json(404, R"({"message":"no such image"})"),
       R"(verify digest: inspect 404: {"message":"no such image"})"},
      {"undecodable", Reply::json(200, "{\"RepoDigests\":"), "verify digest: decode: unexpected end of JSON input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine.expect("GET", inspectPath, Reply::json(404, "{}"));
    engine.expect("POST", "/v1.43/images/create", Reply::json(200, "{}"));
    engine.expect("GET", inspectPath, row.inspect);
    auto pulled = driver.PullImage({}, image);
    if (row.wantErr == nullptr) {
      EXPECT_TRUE(pulled) << pulled.error().message();
    } else {
      ASSERT_FALSE(pulled);
      EXPECT_EQ(pulled.error().message(), row.wantErr);
    }
  }
}

// The largest 64-bit value as the floor makes any file system too full. The pull is refused after
// the presence check and before the pull request is sent.
TEST_F(DriverTest, PullRefusedBelowTheDiskFloor) {
  // The floor is checked on the file system of the data root, which exists.
  ::setenv("TESSAL_MIN_FREE_DISK_BYTES", "18446744073709551615", 1);
  engine.expect("GET", kImagePath, Reply::json(404, "{}"));
  auto pulled = driver.PullImageFor({}, "i1", "registry.local/app:1");
  ::setenv("TESSAL_MIN_FREE_DISK_BYTES", "1", 1);
  ASSERT_FALSE(pulled);
  EXPECT_THAT(pulled.error().message(), HasSubstr("insufficient disk space"));
  EXPECT_EQ(engine.requests().size(), 1u);
}

// ---- Networks and inspection -----------------------------------------------

TEST_F(DriverTest, EnsureNetwork) {
  struct Row {
    const char* name;
    Reply inspect;
    std::optional<Reply> create;
    const char* wantErr;
  };
  const Row rows[] = {
      {"exists", Reply::json(200, "{}"), std::nullopt, nullptr},
      {"created", Reply::json(404, "{}"), Reply::json(201, R"({"Id":"n1"})"), nullptr},
      {"created meanwhile by someone else", Reply::json(404, "{}"), Reply::json(409, "{}"), nullptr},
      {"creation refused", Reply::json(404, "{}"), Reply::json(500, "boom"), "create network 500: boom"},
      {"inspection refused", Reply::json(500, "{}"), std::nullopt, "inspect network: status 500"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine.expect("GET", "/v1.43/networks/tessal-edge", row.inspect);
    if (row.create) engine.expect("POST", "/v1.43/networks/create", *row.create);
    size_t before = engine.requests().size();
    auto ensured = driver.EnsureNetwork({}, "tessal-edge");
    if (row.wantErr == nullptr) {
      EXPECT_TRUE(ensured) << ensured.error().message();
    } else {
      ASSERT_FALSE(ensured);
      EXPECT_EQ(ensured.error().message(), row.wantErr);
      EXPECT_TRUE(is(ensured.error(), ErrEngineAnswer));
    }
    if (row.create) {
      // The creation is the request right after the inspection, and its body keys keep the order
      // in which the driver set them.
      auto create = engine.requests()[before + 1];
      EXPECT_EQ(create.body,
                R"({"Driver":"bridge","Labels":{"tessal.managed":"1"},"Name":"tessal-edge","CheckDuplicate":true})");
    }
  }
  auto empty = driver.EnsureNetwork({}, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "network name required");
}

// A 200 or 204 connects the container. A 403 whose body says "already exists" also counts as
// success. Any other 403, or any other status, fails with the status and body. The body always
// names only the container.
TEST_F(DriverTest, ConnectContainerToNetwork) {
  struct Row {
    const char* name;
    Reply reply;
    const char* wantErr;
  };
  const Row rows[] = {
      {"connected", Reply::empty(200), nullptr},
      {"connected without content", Reply::empty(204), nullptr},
      {"already connected",
       Reply::json(403, R"({"message":"endpoint with name tessal-proxy already exists in network tessal-edge"})"),
       nullptr},
      {"other refusal", Reply::json(403, R"({"message":"operation not permitted"})"),
       "connect tessal-proxy \u2192 tessal-edge: 403 {\"message\":\"operation not permitted\"}"},
      {"no such network", Reply::json(404, "nope"), "connect tessal-proxy \u2192 tessal-edge: 404 nope"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine.expect("POST", "/v1.43/networks/tessal-edge/connect", row.reply);
    auto connected = driver.ConnectContainerToNetwork({}, "tessal-proxy", "tessal-edge");
    if (row.wantErr == nullptr) {
      EXPECT_TRUE(connected) << connected.error().message();
    } else {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error().message(), row.wantErr);
    }
    EXPECT_EQ(engine.requests().back().body, R"({"Container":"tessal-proxy"})");
  }
}

// A 404 is a success with an empty value, so callers can tell "no such container" from a failure.
// A 200 returns the decoded document. Any other status fails with the engine's body.
TEST_F(DriverTest, Inspect) {
  engine.expect("GET", "/v1.43/containers/tessal-proxy/json", Reply::json(404, R"({"message":"No such container"})"));
  auto missing = driver.Inspect({}, "tessal-proxy");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  engine.expect("GET", "/v1.43/containers/tessal-proxy/json",
                Reply::json(200, R"({"Id":"c1","State":{"Running":true}})"));
  auto found = driver.Inspect({}, "tessal-proxy");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((**found)["Id"], "c1");
  EXPECT_EQ((**found)["State"]["Running"], true);

  engine.expect("GET", "/v1.43/containers/tessal-proxy/json", Reply::json(500, "boom"));
  auto failed = driver.Inspect({}, "tessal-proxy");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "inspect 500: boom");
}

}  // namespace
}  // namespace tessal::container
