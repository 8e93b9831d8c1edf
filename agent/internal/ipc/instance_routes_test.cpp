/*
 * Drives the admin instance routes through the fixture's router and store. rec.triggers counts
 * reconciler wakes, rec.work is the work report, and auditLines reads what was audited. The tests
 * cover the list's rendering and redaction, including a check that the kept per-row renderings
 * equal a list built afresh after every kind of write. They also cover create, delete, state,
 * secret, config-input and logs replies with their refusals, audit lines and triggers. Last come
 * tables for redactInstanceConfig and parseLogTail, and a two-thread race between state changes
 * and installs.
 */
#include "agent/internal/ipc/instance_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "agent/internal/ipc/instance_object.h"
#include "agent/internal/ipc/routes_test_fixture.h"
#include "tests/integration/source_dir.h"
#include "common/json.h"

namespace tessal::ipc {
namespace {

using nlohmann::json;
using testing::RoutesTest;

class InstanceRoutesTest : public RoutesTest {};

TEST_F(InstanceRoutesTest, EmptyStoreListsAsEmptyArray) {
  auto r = call("GET", "/v1/admin/instances");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  // An empty list still answers [], and the reply ends with one line feed.
  EXPECT_EQ(r.body, "[]\n");
}

TEST_F(InstanceRoutesTest, ListRedactsSecretsAndShowsWorkState) {
  put("a", R"({"image":"x","env":{"DB_PASSWORD":"hunter2","PORT":"80"}})");
  put("b", R"({"env":["API_TOKEN=abc","MODE=prod","=TOKEN",5]})");
  put("c");
  // "zz" is queued but not stored, and it simply matches no row.
  rec.work = WorkState{"a", {"b", "zz"}};

  auto r = call("GET", "/v1/admin/instances");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json.size(), 3u);
  EXPECT_EQ(r.json[0]["config"]["env"], json({{"DB_PASSWORD", "<redacted>"}, {"PORT", "80"}}));
  EXPECT_EQ(r.json[0]["sanitized"], true);
  EXPECT_EQ(r.json[0]["work_state"], "applying");
  // "=TOKEN" keeps its text because its name is empty, and the number 5 is kept because only
  // strings are redacted.
  EXPECT_EQ(r.json[1]["config"]["env"], json::parse(R"(["API_TOKEN=<redacted>","MODE=prod","=TOKEN",5])"));
  EXPECT_EQ(r.json[1]["work_state"], "queued");
  EXPECT_FALSE(r.json[2].contains("config"));
  EXPECT_FALSE(r.json[2].contains("sanitized"));
  EXPECT_FALSE(r.json[2].contains("work_state"));
  EXPECT_FALSE(r.json[2].contains("observed_at"));
  // Keys in ascending order, the marker escaped, one line feed at the end.
  EXPECT_TRUE(r.body.starts_with(R"([{"config":{"env":{"DB_PASSWORD":"\u003credacted\u003e","PORT":"80"},"image":"x"},"created_at":)"))
      << r.body;
  EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("}]\n"));
}

TEST_F(InstanceRoutesTest, ListWithoutWorkReportShowsNoWorkState) {
  put("a");
  // An empty report and no reconciler at all must both leave work_state out.
  rec.work = std::nullopt;
  auto r = call("GET", "/v1/admin/instances");
  EXPECT_FALSE(r.json[0].contains("work_state"));
  deps.rec = nullptr;
  r = call("GET", "/v1/admin/instances");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.json[0].contains("work_state"));
}

TEST_F(InstanceRoutesTest, InstanceObjectFields) {
  put("a", R"({"image":"x"})");
  ASSERT_TRUE(db->SetObservedState("a", "running", R"({"detail":1})"));
  auto r = call("GET", "/v1/admin/instances");
  const json a = r.json[0];  // a copy: r is reassigned below
  EXPECT_EQ(a["id"], "a");
  EXPECT_EQ(a["template_id"], "tmpl-a");
  EXPECT_EQ(a["runtime"], "container");
  EXPECT_EQ(a["version"], "1.0");
  EXPECT_EQ(a["desired_state"], "installed");
  EXPECT_EQ(a["observed_state"], "running");
  // The fixture clock does not move between put and the observation, so every time equals now.
  EXPECT_EQ(a["observed_at"], unixSeconds(clock.now()));
  EXPECT_EQ(a["created_at"], unixSeconds(clock.now()));
  EXPECT_EQ(a["updated_at"], unixSeconds(clock.now()));
  EXPECT_FALSE(a.contains("observed_json"));
  // Written directly as text: the same bytes as the JSON writer gives the map.
  put("b<&>", R"({"z":"\u2028","a":1e3})");
  rec.work = WorkState{"", {"b<&>"}};
  r = call("GET", "/v1/admin/instances");
  // Re-encoding the parsed reply must give the same bytes, apart from the trailing line feed.
  EXPECT_EQ(r.body, tessal::json::encode(r.json) + "\n");
  EXPECT_FALSE(a.contains("detail"));
}

// The list is made from renderings the store keeps per row; after each kind
// of write to a row it must equal a list made afresh from the rows. The
// cloud's and signed changes' installs and state changes, and the
// reconciler's (and templates') observations and removals, reach the rows
// through the same store calls as the rows below.
TEST_F(InstanceRoutesTest, ListEqualsFreshListAfterEveryWrite) {
  // The reference list is built from ListInstances through instanceToMap, with work_state worked
  // out as the route does.
  auto fresh = [&] {
    auto rows = db->ListInstances();
    EXPECT_TRUE(rows) << rows.error().message();
    std::string list = "[";
    for (const auto& row : *rows) {
      if (list.size() > 1) list += ',';
      const bool applying = rec.work && row.ID == rec.work->active;
      const bool queued = rec.work && std::ranges::find(rec.work->queued, row.ID) != rec.work->queued.end();
      instanceToMap(list, row, applying ? "applying" : queued ? "queued" : "");
    }
    return list + "]\n";
  };
  auto post = [&](std::string_view target, std::string_view body) {
    ASSERT_EQ(call("POST", std::string(target), std::string(body)).status, 200);
  };
  struct Row {
    const char* name;
    std::function<void()> write;
  };
  // The rows run in order and build on each other: c is created first and hard-deleted later, b is
  // soft-deleted and then removed by the reconciler's call.
  const Row rows[] = {
      {"local API create",
       [&] { post("/v1/admin/instances", R"({"id":"c","template_id":"t","config":{"env":{"TOKEN":"t1"}}})"); }},
      {"local API update of the configuration",
       [&] { post("/v1/admin/instances", R"({"id":"a","template_id":"t","config":{"env":{"TOKEN":"t2","X":"1"}}})"); }},
      {"local API state change", [&] { post("/v1/admin/instances/a/state", R"({"state":"stopped"})"); }},
      {"local API soft delete", [&] { ASSERT_EQ(call("DELETE", "/v1/admin/instances/b").status, 200); }},
      {"local API hard delete", [&] { ASSERT_EQ(call("DELETE", "/v1/admin/instances/c?hard=1").status, 200); }},
      {"install (cloud or signed change)",
       [&] {
         store::Instance i = instance("d");
         i.ConfigJSON = R"({"env":["PASSWORD=p"]})";
         ASSERT_TRUE(db->UpsertInstance(i));
       }},
      {"install dated before the others moves to the front",
       [&] {
         store::Instance i = instance("early");
         // Per the row's name, a creation time of one second places this row first in the list.
         i.CreatedAt = store::Time{std::chrono::seconds(1)};
         ASSERT_TRUE(db->UpsertInstance(i));
       }},
      {"signed change of the desired state", [&] { ASSERT_TRUE(db->SetDesiredState("d", store::DesiredStopped)); }},
      {"reconciler observation", [&] { ASSERT_TRUE(db->SetObservedState("a", "running", R"({"c":1})")); }},
      {"reconciler removal", [&] { ASSERT_TRUE(db->DeleteInstance("b")); }},
      {"work report changes", [&] { rec.work = WorkState{"d", {"a"}}; }},
  };
  put("a", R"({"env":{"TOKEN":"t0"}})");
  put("b");
  rec.work = WorkState{"a", {"b"}};
  ASSERT_EQ(call("GET", "/v1/admin/instances").body, fresh());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each write happens five seconds after the last one, so its timestamps differ from the
    // rendering kept before it.
    clock.advance(std::chrono::seconds(5));
    row.write();
    EXPECT_EQ(call("GET", "/v1/admin/instances").body, fresh());
  }
}

TEST(RedactInstanceConfig, Cases) {
  struct Row {
    const char* name;
    const char* stored;
    json want;
  };
  const Row rows[] = {
      {"env object", R"({"env":{"SECRET_X":1,"KEY":"k","HOME":"/h"},"b":2})",
       json::parse(R"({"b":2,"env":{"HOME":"/h","KEY":"<redacted>","SECRET_X":"<redacted>"}})")},
      {"env array", R"({"env":["private_ssh=a=b","A=1","NOEQUALS_TOKEN",null]})",
       json::parse(R"({"env":["private_ssh=<redacted>","A=1","NOEQUALS_TOKEN",null]})")},
      {"env of another type kept", R"({"env":"PASSWORD=x"})", json::parse(R"({"env":"PASSWORD=x"})")},
      {"input and secret keys kept", R"({"__input":{"password":"p"},"__secret_keys":["password"]})",
       json::parse(R"({"__input":{"password":"p"},"__secret_keys":["password"]})")},
      {"only the exact key env", R"({"ENV":{"TOKEN":"t"}})", json::parse(R"({"ENV":{"TOKEN":"t"}})")},
      {"array config unchanged", R"([1,"TOKEN=x"])", json::parse(R"([1,"TOKEN=x"])")},
      {"scalar config unchanged", "42", json(42)},
      {"text that is not JSON becomes a string", "not {json", json("not {json")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(redactInstanceConfig(row.stored), row.want);
  }
}

TEST_F(InstanceRoutesTest, CreateWithOnlyIdsFillsDefaultsAuditsAndTriggers) {
  // An unknown member such as "extra" is ignored.
  auto r = call("POST", "/v1/admin/instances", R"({"id":"web","template_id":"nginx","extra":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, json({{"ok", true}, {"id", "web"}}));
  auto stored = db->GetInstance("web");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Runtime, "container");
  EXPECT_EQ(stored->DesiredState, "installed");
  EXPECT_EQ(stored->ConfigJSON, "");
  EXPECT_EQ(rec.triggers, 1);

  auto lines = auditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["op"], "instance.upsert");
  EXPECT_EQ(lines[0]["actor"], "tessalctl");
  EXPECT_EQ(lines[0]["target"], "web");
  EXPECT_EQ(lines[0]["result"], "ok");
  // The success line carries the filled-in defaults and an empty version.
  EXPECT_EQ(lines[0]["params"],
            json({{"template", "nginx"}, {"runtime", "container"}, {"state", "installed"}, {"version", ""}}));
  EXPECT_EQ(lines[0]["params_summary"], "template=nginx state=installed");
}

TEST_F(InstanceRoutesTest, CreateStoresConfigForms) {
  struct Row {
    const char* name;
    const char* config;  // the JSON value of "config"
    const char* stored;
  };
  const Row rows[] = {
      {"object re-encoded with sorted keys", R"({ "z": 1, "a": [true, "<"] })", R"({"a":[true,"\u003c"],"z":1})"},
      {"string stored as its content", R"("not json at all")", "not json at all"},
      {"null means none", "null", ""},
      {"number", "1.5", "1.5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = call("POST", "/v1/admin/instances",
                  std::string(R"({"ID":"i","Template_ID":"t","desired_state":"stopped","config":)") + row.config +
                      "}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto stored = db->GetInstance("i");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->ConfigJSON, row.stored);
    EXPECT_EQ(stored->DesiredState, "stopped");
  }
}

TEST_F(InstanceRoutesTest, CreateRefusals) {
  struct Row {
    const char* name;
    std::string body;
    std::string error;
    bool audited;
  };
  // Errors are matched as substrings of the reply's error. Only the enum refusal, which follows
  // decoding, is audited.
  const Row rows[] = {
      {"empty body", "", "EOF", false},
      {"only white space", " \n", "EOF", false},
      {"not JSON", "hello", "invalid character 'h' looking for beginning of value", false},
      {"cut short", R"({"id":"a","template_id":)", "unexpected EOF", false},
      {"array", "[]", "json: cannot unmarshal array into Go value of type ipc.upsertReq", false},
      {"wrong field type", R"({"id":7,"template_id":"t"})", "json: cannot unmarshal number into field id of type string",
       false},
      {"missing template", R"({"id":"a"})", "id and template_id are required", false},
      {"id of the proxy", R"({"id":"caddy","template_id":"t"})",
       R"(invalid instance id "caddy": "tessal-caddy" is the name of one of the agent's own objects)", false},
      {"id of the proxy's volume", R"({"id":"caddy-data","template_id":"t"})", "\"tessal-caddy-data\" is the name",
       false},
      {"id that is a path", R"({"id":"..","template_id":"t"})", R"(invalid instance id "..": use 1 to 63)", false},
      {"id of 300 characters", R"({"id":")" + std::string(300, 'a') + R"(","template_id":"t"})",
       "invalid instance id \"" + std::string(64, 'a') + "\"...: use 1 to 63", false},
      {"value longer than the limit", R"({"id":"a","template_id":"t","pad":")" + std::string(1 << 20, 'x') + "\"}",
       "unexpected EOF", false},
      {"unknown runtime", R"({"id":"a","template_id":"t","runtime":"vm"})",
       R"(runtime must be 'container', 'compose' or 'system', got "vm")", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    size_t auditBefore = auditLines().size();
    auto r = call("POST", "/v1/admin/instances", row.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.json.value("error", "").find(row.error), std::string::npos) << r.body;
    EXPECT_EQ(rec.triggers, 0);
    auto stored = db->ListInstances();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->empty());
    auto lines = auditLines();
    ASSERT_EQ(lines.size(), auditBefore + (row.audited ? 1 : 0));
    if (row.audited) {
      EXPECT_EQ(lines.back()["result"], "error");
      // The state is the "installed" default filled in before the runtime check.
      EXPECT_EQ(lines.back()["params"], json({{"template", "t"}, {"state", "installed"}}));
      EXPECT_EQ(lines.back()["error"], r.json["error"]);
      EXPECT_FALSE(lines.back().contains("params_summary"));
    }
  }
}

TEST_F(InstanceRoutesTest, AValueCompleteWithinTheLimitIgnoresWhatFollows) {
  // The value ends within the limit, so the 2 MiB of spaces and the trailing garbage are never
  // decoded.
  std::string body = R"({"id":"a","template_id":"t"})" + std::string(2 << 20, ' ') + "garbage";
  auto r = call("POST", "/v1/admin/instances", body);
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(InstanceRoutesTest, SoftDeleteMarksRemovedWithoutAudit) {
  put("a");
  // "hard=true" is not "1", so both requests are soft deletes, and each triggers.
  for (const char* target : {"/v1/admin/instances/a", "/v1/admin/instances/a?hard=true"}) {
    SCOPED_TRACE(target);
    auto r = call("DELETE", target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json, json({{"ok", true}, {"marked_removed", "a"}}));
    EXPECT_EQ(db->GetInstance("a")->DesiredState, "removed");
  }
  EXPECT_EQ(rec.triggers, 2);
  EXPECT_TRUE(auditLines().empty());
}

TEST_F(InstanceRoutesTest, SoftDeleteOfUnknownIdIsNotFound) {
  auto r = call("DELETE", "/v1/admin/instances/ghost");
  EXPECT_EQ(r.status, 404);
  // The whole reply is checked, including the store's message and the line feed.
  EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(rec.triggers, 0);
}

TEST_F(InstanceRoutesTest, HardDeleteRemovesRowAuditsAndTriggers) {
  put("a");
  for (const char* id : {"a", "ghost"}) {
    SCOPED_TRACE(id);
    // Other query members are ignored, and hard=1 is found among them.
    auto r = call("DELETE", std::string("/v1/admin/instances/") + id + "?x=1&hard=1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json, json({{"ok", true}, {"deleted", id}}));
  }
  EXPECT_FALSE(db->GetInstance("a").has_value());
  EXPECT_EQ(rec.triggers, 2);
  auto lines = auditLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["op"], "instance.delete");
  EXPECT_EQ(lines[0]["target"], "a");
  EXPECT_EQ(lines[0]["params_summary"], "hard=true");
  // Hard deletes are audited with a summary only, with no params member.
  EXPECT_FALSE(lines[0].contains("params"));
}

TEST_F(InstanceRoutesTest, SetStateChangesOnceThenIsNoop) {
  put("a");
  // "State" matches the state member without regard to case.
  auto r = call("POST", "/v1/admin/instances/a/state", R"({"State":"stopped"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, json({{"ok", true}, {"id", "a"}, {"state", "stopped"}}));
  EXPECT_EQ(db->GetInstance("a")->DesiredState, "stopped");
  EXPECT_EQ(rec.triggers, 1);

  r = call("POST", "/v1/admin/instances/a/state", R"({"state":"stopped"})");
  EXPECT_EQ(r.json, json({{"ok", true}, {"id", "a"}, {"state", "stopped"}, {"noop", true}}));
  // A request that changes nothing neither triggers nor audits.
  EXPECT_EQ(rec.triggers, 1);

  auto lines = auditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["op"], "instance.set_state");
  EXPECT_EQ(lines[0]["params_summary"], "state=stopped");
}

// A signed install rewriting the row while the local API changes its state:
// the state changes must never put back the config they did not own.
TEST_F(InstanceRoutesTest, StateChangesRacingAnInstallKeepTheInstallsConfig) {
  put("a", R"({"v":0})");
  constexpr int kRounds = 300;
  // Both threads count into these counters, so they are atomic.
  std::atomic<int> stale{0}, failed{0};
  {
    // Every seventh round is a soft delete, and the others alternate between stopped and
    // installed.
    std::jthread stateChanges([&] {
      for (int i = 0; i < kRounds; ++i) {
        const char* body = i % 2 == 0 ? R"({"state":"stopped"})" : R"({"state":"installed"})";
        const char* target = i % 7 == 0 ? "/v1/admin/instances/a" : "/v1/admin/instances/a/state";
        if (call(i % 7 == 0 ? "DELETE" : "POST", target, i % 7 == 0 ? "" : body).status != 200) ++failed;
      }
    });
    std::jthread installs([&] {
      for (int i = 1; i <= kRounds; ++i) {
        store::Instance row = instance("a");
        row.ConfigJSON = fmt::format(R"({{"v":{}}})", i);
        if (!db->UpsertInstance(row)) ++failed;
        // What was just written, or something newer, never an older config.
        auto now = db->GetInstance("a");
        // A read older than the write just made counts as stale.
        if (!now || json::parse(now->ConfigJSON).at("v").get<int>() < i) ++stale;
      }
    });
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  // After all rounds the row holds the last install's config.
  EXPECT_EQ(db->GetInstance("a")->ConfigJSON, fmt::format(R"({{"v":{}}})", kRounds));
}

TEST_F(InstanceRoutesTest, SetStateRefusals) {
  put("a");
  struct Row {
    const char* name;
    const char* id;
    std::string body;
    int status;
    const char* error;
  };
  const Row rows[] = {
      {"removed is not a state to set", "a", R"({"state":"removed"})", 400,
       R"(state must be 'installed' or 'stopped', got "removed")"},
      {"missing state", "a", "{}", 400, R"(state must be 'installed' or 'stopped', got "")"},
      {"wrong type", "a", R"({"state":1})", 400, "json: cannot unmarshal number into field state of type string"},
      {"longer than 1024 bytes", "a", R"({"state":"stopped","pad":")" + std::string(1024, 'x') + "\"}", 400,
       "unexpected EOF"},
      {"unknown instance", "ghost", R"({"state":"stopped"})", 404, "not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = call("POST", std::string("/v1/admin/instances/") + row.id + "/state", row.body);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.json.value("error", ""), row.error);
  }
  // No refusal changed the state, triggered the reconciler or wrote an audit line.
  EXPECT_EQ(db->GetInstance("a")->DesiredState, "installed");
  EXPECT_EQ(rec.triggers, 0);
  EXPECT_TRUE(auditLines().empty());
}

TEST_F(InstanceRoutesTest, ReconcileTriggersOrSaysNotWired) {
  auto r = call("POST", "/v1/admin/reconcile");
  EXPECT_EQ(r.json, json({{"ok", true}, {"triggered", true}}));
  EXPECT_EQ(rec.triggers, 1);
  deps.rec = nullptr;
  r = call("POST", "/v1/admin/reconcile");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json["error"], "reconciler not wired");
  EXPECT_TRUE(auditLines().empty());
}

TEST_F(InstanceRoutesTest, IssueSecretReplacesTheOldOneWithoutTrigger) {
  put("a");
  auto old = db->CreateInstanceSecret("a");
  ASSERT_TRUE(old);
  auto r = call("POST", "/v1/admin/instances/a/secret");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string secret = r.json.value("secret", "");
  EXPECT_EQ(r.json["instance_id"], "a");
  EXPECT_EQ(r.json["ok"], true);
  EXPECT_EQ(secret.size(), 64u);
  // The secret is 64 lowercase hex characters.
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(db->LookupInstanceBySecret(secret).value_or(""), "a");
  // Issuing a new secret makes the old one unknown.
  EXPECT_FALSE(db->LookupInstanceBySecret(*old).has_value());
  EXPECT_EQ(rec.triggers, 0);

  auto lines = auditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["op"], "instance.secret.issue");
  EXPECT_EQ(lines[0]["params_summary"], "secret rotated");
  EXPECT_EQ(lines[0].dump().find(secret), std::string::npos);
  // The secret appears in neither the audit line nor any line written to the sink.
  for (const auto& line : sink->lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;

  r = call("POST", "/v1/admin/instances/ghost/secret");
  EXPECT_EQ(r.status, 404);
}

TEST_F(InstanceRoutesTest, ConfigInputIsTheStoredInputObject) {
  put("a", R"({"__input":{"b":1,"a":"x"},"image":"y"})");
  put("b", R"({"__input":"text"})");
  put("c", "[1]");
  auto r = call("GET", "/v1/admin/instances/a/config-input");
  // The input object comes back with its keys in ascending order.
  EXPECT_EQ(r.body, "{\"id\":\"a\",\"input\":{\"a\":\"x\",\"b\":1}}\n");
  for (const char* id : {"b", "c"}) {
    r = call("GET", std::string("/v1/admin/instances/") + id + "/config-input");
    // A non-object __input and an array config both give an empty input.
    EXPECT_EQ(r.json, json({{"id", id}, {"input", json::object()}}));
  }
  EXPECT_EQ(call("GET", "/v1/admin/instances/ghost/config-input").status, 404);
}

TEST_F(InstanceRoutesTest, LogsRouteChecksNamesThenFetches) {
  // The docker tool fails every command, so a request that passes the
  // checks ends in "docker ps".
  ::setenv("FAKE_DOCKER_MODE", "fail", 1);
  deps.logs = logs::Fetcher(compose::DockerCLI{.Bin = tessal::testing::dockerFixture("fake-docker").string()});
  // The router is rebuilt so that it uses the new deps.logs.
  router.emplace(buildRouter(deps));
  struct Row {
    const char* name;
    std::string target;
    int status;
    const char* error;
  };
  const Row rows[] = {
      {"empty id", "/v1/admin/instances//logs", 400, "instance id required"},
      {"id of 201 bytes", "/v1/admin/instances/" + std::string(201, 'a') + "/logs", 400, "invalid instance id"},
      {"id with a slash", "/v1/admin/instances/a%2Fb/logs", 400, "invalid instance id"},
      {"id with a space", "/v1/admin/instances/a%20b/logs", 400, "invalid instance id"},
      {"bad service", "/v1/admin/instances/a/logs?service=x;y", 400, "invalid service name"},
      {"valid names", "/v1/admin/instances/" + std::string(200, 'a') + "/logs?service=web.1_x-y&tail=abc", 500,
       "docker ps: exit status 3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = call("GET", row.target);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.json.value("error", ""), row.error);
  }
}

TEST(ParseLogTail, ClampsNumbersAndDefaultsTheRest) {
  struct Row {
    const char* text;
    int want;
  };
  for (const Row& row : {Row{"", 200}, Row{"abc", 200}, Row{"12x", 200}, Row{"0", 1}, Row{"-4", 1},
                         Row{"99999", 5000}, Row{"+7", 7}, Row{"250", 250}, Row{"99999999999999999999", 200}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseLogTail(row.text), row.want);
  }
}

}  // namespace
}  // namespace tessal::ipc
