// One pass with synchronous applies (the --once path) against the in-memory
// engine and a real store.

#include <gmock/gmock.h>

#include "agent/internal/reconciler/inject_ipc.h"
#include "agent/internal/reconciler/reconciler_test_fixture.h"
#include "agent/internal/reconciler/system_host_services.h"
#include "agent/internal/runtime/container/engine_answer.h"
#include "agent/internal/runtime/system/hostservice_driver.h"

namespace tessal::reconciler::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Instances are put as b, a, c, and the synchronous pass applies them in that order, with exactly
// one ingress apply before runOnce returns.
TEST_F(ReconcilerTest, SynchronousPassAppliesInCreationOrderAndIngressBeforeReturn) {
  put("b");
  put("a");
  put("c");
  CountingIngress ingress;
  rec->SetIngress(&ingress);

  runOnce();

  EXPECT_THAT(engine.applied(), ElementsAre("b", "a", "c"));
  EXPECT_EQ(ingress.applies.load(), 1);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(get(id).ObservedState, "installed") << id;
    EXPECT_TRUE(engine.has(id)) << id;
  }
  // At least one notification, since three instances were newly installed in this pass.
  EXPECT_GE(changes.load(), 1);

  // Nothing changed since: a second pass applies again but reports no change.
  changes = 0;
  // The containers now exist, so applying them again reports no change and the notifier stays
  // silent.
  runOnce();
  EXPECT_EQ(changes.load(), 0);
}

// Only list failures fail a pass; the engine's error comes back wrapped as "list observed: ",
// after the store listing has succeeded.
TEST_F(ReconcilerTest, PassFailsOnlyWhenListsCannotBeRead) {
  engine.setListError("list containers: dial unix /x.sock: connect: no such file or directory");
  auto st = rec->RunOnce({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "list observed: list containers: dial unix /x.sock: connect: no such file or directory");

  engine.setListError(std::nullopt);
  // Closing the store makes the instance listing, which reconcile reads first, fail with "list
  // desired: ".
  ASSERT_TRUE(db->Close().has_value());
  st = rec->RunOnce({});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("list desired: "));
}

// A stop requested before the pass ends it at the first instance, before any engine call and
// before orphans are judged, so the orphan "gone" survives.
TEST_F(ReconcilerTest, StoppedPassChangesNothing) {
  put("a");
  engine.add({.ID = "c-o", .Name = "tessal-gone", .State = "running", .InstanceID = "gone"});
  std::stop_source source;
  source.request_stop();
  auto st = rec->RunOnce(source.get_token());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "reconcile: stopped");
  EXPECT_THAT(engine.calls(), IsEmpty());
  EXPECT_TRUE(engine.has("gone"));
}

// The applied spec carries the injected variables and bind; the secret matches what the store
// keeps for the instance.
TEST_F(ReconcilerTest, AppliedSpecCarriesAgentSocketAndInstanceSecret) {
  put("a", R"({"image":"busybox:1","env":{"KEEP":"1"}})");
  runOnce();

  auto spec = engine.specOf("a");
  ASSERT_TRUE(spec);
  auto secret = db->EnsureInstanceSecret("a");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(spec->env.at("TESSAL_INSTANCE_SECRET"), *secret);
  EXPECT_EQ(spec->env.at("TESSAL_AGENT_SOCKET"), "/run/tessal/agent.sock");
  EXPECT_EQ(spec->env.at("KEEP"), "1");
  ASSERT_TRUE(spec->volumes);
  EXPECT_THAT(*spec->volumes, ElementsAre(container::VolumeMount{.source = "/home/u/agent-v2.sock",
                                                                 .target = "/run/tessal/agent.sock",
                                                                 .readOnly = false,
                                                                 .agentManaged = true}));
  // Nothing injected reaches the stored spec.
  EXPECT_EQ(get("a").ConfigJSON, R"({"image":"busybox:1","env":{"KEEP":"1"}})");
}

// Table cases for injectIPC; the secret callback yields "sek" or fails with "disk full" as each
// row asks.
TEST(InjectIPC, Cases) {
  const container::VolumeMount agentBind{"/s.sock", "/run/tessal/agent.sock", false, true};
  const container::VolumeMount ownBind{"/data/own.sock", "/run/tessal/agent.sock", true, false};
  struct Row {
    std::string name;
    std::string socketPath;
    std::map<std::string, std::string> env;
    std::optional<std::vector<container::VolumeMount>> volumes;
    bool secretFails;
    std::map<std::string, std::string> wantEnv;
    std::optional<std::vector<container::VolumeMount>> wantVolumes;
    std::string wantError;
  };
  // In "template values are kept", secretFails is true yet never triggered because the secret is
  // already set, and an empty volume list still gets the bind; in the mount row, the read-only
  // ownBind stays alone because a mount at that target exists.
  const std::vector<Row> rows = {
      {"empty socket path injects nothing", "", {}, std::nullopt, false, {}, std::nullopt, ""},
      {"adds both variables and the bind",
       "/s.sock",
       {},
       std::nullopt,
       false,
       {{"TESSAL_AGENT_SOCKET", "/run/tessal/agent.sock"}, {"TESSAL_INSTANCE_SECRET", "sek"}},
       std::vector{agentBind},
       ""},
      {"template values are kept",
       "/s.sock",
       {{"TESSAL_AGENT_SOCKET", "/custom.sock"}, {"TESSAL_INSTANCE_SECRET", "mine"}},
       std::vector<container::VolumeMount>{},
       true,  // never asked
       {{"TESSAL_AGENT_SOCKET", "/custom.sock"}, {"TESSAL_INSTANCE_SECRET", "mine"}},
       std::vector{agentBind},
       ""},
      {"existing mount at the socket target gets no second bind",
       "/s.sock",
       {{"TESSAL_INSTANCE_SECRET", "mine"}},
       std::vector{ownBind},
       false,
       {{"TESSAL_AGENT_SOCKET", "/run/tessal/agent.sock"}, {"TESSAL_INSTANCE_SECRET", "mine"}},
       std::vector{ownBind},
       ""},
      {"secret failure", "/s.sock", {}, std::nullopt, true, {}, std::nullopt, "issue instance secret: disk full"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    container::Spec spec{.image = "x", .env = row.env, .volumes = row.volumes};
    // The callback captures the row by reference, so each row decides whether issuing fails.
    auto st = injectIPC(spec, row.socketPath, [&]() -> Result<std::string> {
      if (row.secretFails) return fail("disk full");
      return std::string("sek");
    });
    if (!row.wantError.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), row.wantError);
      // On failure env and volumes are not compared; the error text alone is checked.
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(spec.env, row.wantEnv);
    EXPECT_EQ(spec.volumes, row.wantVolumes);
  }
}

// Service rows with an empty name or port 0 are dropped; the kept host_port row is still recorded
// as docker_dns at "tessal-a:8080".
TEST_F(ReconcilerTest, ServiceRowsSkipEmptyNameAndPortZero) {
  put("a", R"({"image":"busybox:1","services":[
      {"name":"web","targetType":"host_port","targetPort":8080,"appPath":"/app"},
      {"name":"","targetPort":81},
      {"name":"zero","targetPort":0}]})");
  runOnce();

  auto services = db->ListInstanceServices();
  ASSERT_TRUE(services.has_value());
  EXPECT_THAT(*services, ElementsAre(store::InstanceService{.InstanceID = "a",
                                                            .ServiceName = "web",
                                                            .TargetType = "docker_dns",
                                                            .Target = "tessal-a:8080",
                                                            .AppPath = "/app"}));
}

// A whitespace-only config is skipped as empty and "{" fails to parse; neither is applied nor gets
// an observed state, and each logs exactly once.
TEST_F(ReconcilerTest, SpecsThatCannotBeAppliedRecordNothing) {
  put("empty", "  ");
  put("broken", "{");
  runOnce();
  EXPECT_THAT(engine.applied(), IsEmpty());
  EXPECT_EQ(get("empty").ObservedState, "");
  EXPECT_EQ(get("broken").ObservedState, "");
  EXPECT_EQ(logs->withMsg("instance has empty config_json, skipping").size(), 1u);
  EXPECT_EQ(logs->withMsg("parse spec").size(), 1u);
}

// Connection-level failures (refused, socket missing) leave the installed state alone with no
// notification; any other failure records "error" with its message as ObservedJSON and notifies
// once.
TEST_F(ReconcilerTest, ApplyFailuresTransientKeepStateOthersRecordError) {
  struct Row {
    std::string name;
    Error err;
    std::string wantState;
    std::string wantDetail;
  };
  const std::vector<Row> rows = {
      {"docker refusing connections", Error("find container: dial unix /var/run/docker.sock: connect: connection refused"),
       "installed", ""},
      {"socket gone", Error("find container: dial unix /x.sock: connect: no such file or directory"), "installed", ""},
      {"missing image", Error("pull image nope:1: pull failed: 404 not found"), "error",
       "pull image nope:1: pull failed: 404 not found"},
      // The engine's own answer is never transient, whatever words it holds.
      {"engine answer naming a missing file",
       wrap("start container", container::engineAnswer("start 400: mount /x: no such file or directory")), "error",
       "start container: start 400: mount /x: no such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own id from its index: i0, i1, i2, i3.
    const std::string id = "i" + std::to_string(&row - rows.data());
    // Each row starts out desired and observed installed, so only the failure can change its
    // state.
    put(id, R"({"image":"busybox:1"})", "container", "installed", "installed");
    engine.failNextApply(id, row.err);
    changes = 0;
    runOnce();
    auto inst = get(id);
    EXPECT_EQ(inst.ObservedState, row.wantState);
    EXPECT_EQ(inst.ObservedJSON, row.wantDetail);
    // Only a newly recorded error is a change; a kept state is not.
    EXPECT_EQ(changes.load(), row.wantState == "error" ? 1 : 0);

    // The same failure again changes nothing; a later success recovers.
    engine.failNextApply(id, row.err);
    changes = 0;
    runOnce();
    EXPECT_EQ(get(id).ObservedState, row.wantState);
    EXPECT_EQ(changes.load(), 0);
    // With no failure queued, the next apply succeeds and the state returns to installed.
    runOnce();
    EXPECT_EQ(get(id).ObservedState, "installed");
    // Removing the instance clears the engine before the next row runs.
    setDesired(id, "removed");
    runOnce();
  }
}

// Observed states follow the container as listed at the start of the pass: an exited container
// gives "exited", a running one gives "installed", whatever state the row held before.
TEST_F(ReconcilerTest, ObservedStateFollowsTheListedContainer) {
  put("ex", R"({"image":"busybox:1"})", "container", "installed", "pending");
  engine.add({.ID = "c1", .Name = "tessal-ex", .State = "exited", .InstanceID = "ex"});
  put("run", R"({"image":"busybox:1"})", "container", "installed", "exited");
  engine.add({.ID = "c2", .Name = "tessal-run", .State = "running", .InstanceID = "run"});
  runOnce();
  // The state is the one listed at the start of the pass.
  EXPECT_EQ(get("ex").ObservedState, "exited");
  EXPECT_EQ(get("run").ObservedState, "installed");
}

// Desired "stopped" removes the container but keeps the row and its "installed" state, counting
// one change.
TEST_F(ReconcilerTest, StoppedRemovesContainerAndKeepsRowAndState) {
  put("a");
  runOnce();
  setDesired("a", "stopped");
  changes = 0;
  runOnce();
  EXPECT_FALSE(engine.has("a"));
  EXPECT_EQ(get("a").ObservedState, "installed");
  EXPECT_EQ(changes.load(), 1);
  // Already gone: no change.
  changes = 0;
  runOnce();
  EXPECT_EQ(changes.load(), 0);
}

// Removal takes away the container, the row, the instance's template secrets and any lock it
// holds.
TEST_F(ReconcilerTest, RemovedDropsContainerSecretsLocksAndRow) {
  put("a", R"({"image":"busybox:1","secretsSchema":[{"key":"pw","length":12}]})");
  runOnce();
  ASSERT_TRUE(db->TryAcquireLock("gpu", "a").has_value());
  ASSERT_EQ(rows("SELECT COUNT(*) FROM template_secrets WHERE instance_id = 'a'"), std::vector<std::string>{"1"});

  setDesired("a", "removed");
  runOnce();
  EXPECT_FALSE(engine.has("a"));
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM template_secrets WHERE instance_id = 'a'"), std::vector<std::string>{"0"});
  EXPECT_EQ(*db->GetLockHolder("gpu"), "");
}

// A failed removal logs "remove instance" once and keeps the row, so a later pass can try again.
TEST_F(ReconcilerTest, RemoveFailureKeepsTheRow) {
  put("a", R"({"image":"busybox:1"})", "container", "removed");
  engine.setRemoveError("remove 500: device busy");
  runOnce();
  EXPECT_TRUE(exists("a"));
  EXPECT_EQ(logs->withMsg("remove instance").size(), 1u);
}

// A container labelled with an instance no row asks for is removed and logged with its instance
// and name; the kept instance's container stays.
TEST_F(ReconcilerTest, OrphanContainersAreRemoved) {
  put("kept");
  engine.add({.ID = "c-o", .Name = "tessal-gone", .State = "running", .InstanceID = "gone"});
  engine.add({.ID = "c-u", .Name = "unlabelled", .State = "running", .InstanceID = ""});
  changes = 0;
  runOnce();
  EXPECT_FALSE(engine.has("gone"));
  EXPECT_TRUE(engine.has("kept"));
  auto lines = logs->withMsg("removed orphan container");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["instance"], "gone");
  EXPECT_EQ(lines[0]["container"], "tessal-gone");
  EXPECT_GE(changes.load(), 1);
  // A container without an instance id is not the reconciler's to judge.
  for (const auto& c : engine.calls()) EXPECT_NE(c.instance, "");
}

// Without a compose driver, both the installed and the stopped compose instance log a warning,
// record no state and reach no engine.
TEST_F(ReconcilerTest, ComposeWithoutDriverIsSkipped) {
  put("p", R"({"compose_body":"services: {}"})", "compose");
  put("q", R"({})", "compose", "stopped");
  runOnce();
  EXPECT_EQ(logs->withMsg("compose-runtime instance but no compose driver wired").size(), 2u);
  EXPECT_EQ(get("p").ObservedState, "");
  EXPECT_THAT(engine.applied(), IsEmpty());
}

// Compose: the workspace "orphan" is removed, and only the service naming a targetService is
// recorded, at "tessal-p-app-1:3000" built from project id, service and port.
TEST_F(ReconcilerTest, ComposeApplyServicesStopAndOrphans) {
  FakeCompose compose;
  compose.workspaces = {"orphan"};
  rec->SetCompose(&compose);
  put("p", R"({"services":[{"name":"web","targetService":"app","targetPort":3000,"appPath":"/"},
                            {"name":"noservice","targetPort":80}]})",
      "compose");
  put("broken", "{", "compose");
  runOnce();

  EXPECT_EQ(get("p").ObservedState, "installed");
  // Unlike a container instance, a compose instance whose config fails to parse records "error".
  EXPECT_EQ(get("broken").ObservedState, "error");
  EXPECT_THAT(compose.removed, ElementsAre("orphan"));
  auto services = db->ListInstanceServices();
  ASSERT_TRUE(services.has_value());
  EXPECT_THAT(*services, ElementsAre(store::InstanceService{.InstanceID = "p",
                                                            .ServiceName = "web",
                                                            .TargetType = "docker_dns",
                                                            .Target = "tessal-p-app-1:3000",
                                                            .AppPath = "/"}));

  // Stopping takes the project down once as a change and keeps its data (no
  // removal); a project already down is torn down again but is no change.
  setDesired("p", "stopped");
  changes = 0;
  runOnce();
  EXPECT_EQ(changes.load(), 1);
  EXPECT_FALSE(compose.running.contains("p"));
  EXPECT_TRUE(compose.workspaces.contains("p"));
  // Stopping keeps the workspace, so nothing new is removed.
  EXPECT_THAT(compose.removed, ElementsAre("orphan"));
  changes = 0;
  runOnce();
  EXPECT_EQ(changes.load(), 0);
  EXPECT_EQ(get("p").ObservedState, "installed");

  setDesired("p", "removed");
  runOnce();
  EXPECT_FALSE(exists("p"));
  // Desired "removed" deletes the row and the project, after the earlier orphan.
  EXPECT_THAT(compose.removed, ElementsAre("orphan", "p"));
}

// An exception from one compose apply becomes that instance's "error" with the exception text,
// logged once, while the compose and container instances after it still install.
TEST_F(ReconcilerTest, AnApplyThatThrowsIsThatInstancesErrorAndThePassGoesOn) {
  FakeCompose compose;
  rec->SetCompose(&compose);
  compose.throwing = {"bad"};
  put("bad", R"({"services":[]})", "compose");
  put("good", R"({"services":[]})", "compose");
  put("c");
  changes = 0;
  runOnce();
  EXPECT_EQ(get("bad").ObservedState, "error");
  EXPECT_THAT(get("bad").ObservedJSON, HasSubstr("invalid UTF-8 byte"));
  EXPECT_EQ(get("good").ObservedState, "installed");
  EXPECT_EQ(get("c").ObservedState, "installed");
  EXPECT_EQ(logs->withMsg("apply instance threw").size(), 1u);
  EXPECT_GE(changes.load(), 1);
}

// A host-service spec template; "%s" marks where extra top-level fields go, and the port-0 service
// is there to be dropped.
constexpr const char* kHostService =
    R"({"host_service":{"kind":"ollama","binary":"ollama","binary_url":"https://ollama.com/x",)"
    R"("binary_digest":"sha256:0000000000000000000000000000000000000000000000000000000000000000"},)"
    R"("services":[{"name":"api","target_port":11434,"app_path":"/"},{"name":"nop","target_port":0}]%s})";

std::string hostServiceSpec(const std::string& extra = "") {
  std::string s = kHostService;
  // Only the first "%s" is replaced, so extra must begin with its own comma.
  s.replace(s.find("%s"), 2, extra);
  return s;
}

TEST_F(ReconcilerTest, SystemInstanceAppliedWithServicesAndLock) {
  put("s", hostServiceSpec(R"(,"exclusivity_group":"gpu")"), "system");
  runOnce();
  auto inst = get("s");
  ASSERT_EQ(inst.ObservedState, "installed") << inst.ObservedJSON;
  EXPECT_EQ(*db->GetLockHolder("gpu"), "s");
  auto services = db->ListInstanceServices();
  ASSERT_TRUE(services.has_value());
  EXPECT_THAT(*services, ElementsAre(store::InstanceService{.InstanceID = "s",
                                                            .ServiceName = "api",
                                                            .TargetType = "host_port",
                                                            .Target = "127.0.0.1:11434",
                                                            .AppPath = "/"}));
  EXPECT_EQ(hostServices->kept, std::set<std::string>{"s"});
  // Held by itself: the next pass applies again.
  runOnce();
  EXPECT_EQ(hostServices->applied.size(), 2u);
}

// When another instance holds the group's lock, the host service is never applied for s; the
// denial is stored as its error and logged with the holder.
TEST_F(ReconcilerTest, SystemLockHeldByAnotherInstanceRecordsError) {
  put("other", hostServiceSpec(), "system");
  ASSERT_TRUE(db->TryAcquireLock("grp", "other").has_value());
  put("s", hostServiceSpec(R"(,"exclusivity_group":"grp")"), "system");
  runOnce();
  auto inst = get("s");
  EXPECT_EQ(inst.ObservedState, "error");
  EXPECT_EQ(inst.ObservedJSON, R"(resource "grp" already in use by other)");
  EXPECT_THAT(hostServices->applied, ElementsAre("other"));
  auto denied = logs->withMsg("exclusivity lock denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["holder"], "other");
}

// A removed kiosk row is deleted even though its spec no longer validates; then "stopped" records
// that state, frees the lock and drops the instance from the kept set.
TEST_F(ReconcilerTest, SystemStopAndRemove) {
  put("s", hostServiceSpec(R"(,"exclusivity_group":"gpu")"), "system");
  put("k", R"({"kiosk":{"bogus":true},"unit_name":"x"})", "system", "removed");
  runOnce();
  // The kiosk spec no longer validates; its removal still goes ahead as a kiosk.
  EXPECT_FALSE(exists("k"));
  EXPECT_THAT(hostServices->removed, ElementsAre("k"));
  EXPECT_THAT(hostServices->removedKiosk, ElementsAre(true));

  setDesired("s", "stopped");
  runOnce();
  EXPECT_EQ(get("s").ObservedState, "stopped");
  EXPECT_EQ(*db->GetLockHolder("gpu"), "");
  EXPECT_THAT(hostServices->kept, IsEmpty());

  setDesired("s", "removed");
  runOnce();
  EXPECT_FALSE(exists("s"));
}

// A spec with both host_service and managed_service fails to parse and mentions "system spec"; an
// empty config records nothing; an apply error is stored verbatim.
TEST_F(ReconcilerTest, SystemParseAndApplyFailuresRecordError) {
  put("bad", R"({"host_service":{"kind":"ollama"},"managed_service":{"kind":"x"}})", "system");
  put("empty", "", "system");
  put("ok", hostServiceSpec(), "system");
  hostServices->applyError = "download: 404";
  runOnce();
  EXPECT_EQ(get("bad").ObservedState, "error");
  EXPECT_THAT(get("bad").ObservedJSON, ::testing::HasSubstr("system spec"));
  EXPECT_EQ(get("empty").ObservedState, "");
  EXPECT_EQ(get("ok").ObservedState, "error");
  EXPECT_EQ(get("ok").ObservedJSON, "download: 404");
}

// With the real host-service driver, a managed_service spec fails its apply as that instance's
// error while the pass itself succeeds.
TEST_F(ReconcilerTest, RealHostServiceDriverRefusesAManagedServiceSpec) {
  Reconciler real(*db, engine, std::make_unique<SystemHostServices>(system::Driver::New(logging::New("error"))),
                  logging::New("error"), 0s, clock);
  put("m",
      R"({"managed_service":{"binary":"mediamtx","binary_url":"https://github.com/m",)"
      R"("binary_digest":"sha256:0000000000000000000000000000000000000000000000000000000000000000"}})",
      "system");
  ASSERT_TRUE(real.RunOnce({}).has_value());
  EXPECT_EQ(get("m").ObservedState, "error");
  EXPECT_EQ(get("m").ObservedJSON, "apply host-service: instance id and host_service are required");
}

}  // namespace
}  // namespace tessal::reconciler::testing
