/*
 * Tests the system and user-key admin routes through the routes fixture. Each test calls a route
 * by method and path and checks its status, its JSON body and the audit lines it wrote.
 * SystemRoutesTest points the user-key folder at a temporary directory, wires AdminCallbacks and a
 * version into deps, and rebuilds the router. The key helpers derive every key from a single fill
 * byte, so a test names a key by that byte alone. Table-driven tests tag each row's failures with
 * SCOPED_TRACE.
 */
#include "agent/internal/ipc/system_routes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/internal/ipc/routes_test_fixture.h"
#include "common/base64.h"
#include "agent/internal/signedmut/user_key.h"
#include "tests/support/program_runner.h"

namespace tessal::ipc {
namespace {

using nlohmann::json;
using testing::RoutesTest;

// An OpenSSH line of a key whose 32 bytes all equal `fill`.
std::string keyLine(uint8_t fill, std::string_view comment = "laptop") {
  // Zero-initialised, then every byte set to fill, so fill 1 and fill 2 give two distinct keys.
  signedmut::PublicKey pub{};
  pub.fill(fill);
  // The OpenSSH form is "ssh-ed25519", the base64 of the marshalled key, then the comment; the
  // comment can change without changing the fingerprint, as the second pin relies on.
  return "ssh-ed25519 " + encodeBase64(signedmut::marshalSSHEd25519(pub)) + " " + std::string(comment);
}

std::string fingerprintOf(uint8_t fill) {
  signedmut::PublicKey pub{};
  pub.fill(fill);
  // The fingerprint is taken from the key only; the label is left empty.
  return signedmut::UserKey{"", pub}.Fingerprint();
}

class SystemRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // deps is filled before the router is built so the routes see the key folder, the callbacks
    // and the version string.
    deps.userKeysDir = (keys.path() / "user-keys.d").string();
    deps.callbacks = &callbacks;
    deps.version = "linux-abc123";
    router.emplace(buildRouter(deps));
  }

  // Yields a null json when nothing has been audited, so the expectations fail instead of reading
  // past an empty list.
  json lastAudit() {
    auto lines = auditLines();
    return lines.empty() ? json() : lines.back();
  }

  // The temporary key folder lives as long as the fixture.
  testsupport::TempDir keys;
  AdminCallbacks callbacks;
};

TEST_F(SystemRoutesTest, PinListAndUnpinUserKeys) {
  auto pinned = call("POST", "/v1/admin/user-keys", json{{"public_key", keyLine(1)}}.dump());
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  EXPECT_EQ(pinned.json["created"], true);
  EXPECT_EQ(pinned.json["fingerprint"], fingerprintOf(1));
  // Without a cloud link nothing reloads: the count comes from the folder.
  EXPECT_EQ(pinned.json["reloaded"], false);
  EXPECT_EQ(pinned.json["keyCount"], 1);
  // Kept so the second pin can be checked to reuse it.
  const std::string label = pinned.json["label"];
  EXPECT_EQ(lastAudit()["op"], "security.user_key.pinned");
  EXPECT_EQ(lastAudit()["target"], fingerprintOf(1));
  EXPECT_EQ(lastAudit()["params_summary"], "label=" + label);

  // Pinned again: the existing label, audited "ok", the callback still runs.
  int reloads = 0;
  // From here keyCount comes from the callback (7) and reloaded is true; the reported problem does
  // not make the route fail.
  callbacks.SetOnUserKeysChanged([&] {
    ++reloads;
    return UserKeysReload{7, {Error("parse x.pub: bad key")}};
  });
  // Same key with another comment, so the same fingerprint: created is false and the first label
  // stays.
  auto again = call("POST", "/v1/admin/user-keys", json{{"public_key", keyLine(1, "other comment")}}.dump());
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json["created"], false);
  EXPECT_EQ(again.json["label"], label);
  EXPECT_EQ(again.json["keyCount"], 7);
  EXPECT_EQ(again.json["reloaded"], true);
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(lastAudit()["result"], "ok");

  // A file that is not a key shows up under problems but is not counted.
  testsupport::writeText(std::filesystem::path(deps.userKeysDir) / "broken.pub", "not a key\n");
  auto listed = call("GET", "/v1/admin/user-keys");
  ASSERT_EQ(listed.status, 200);
  // The listing counts the folder's one valid key, not the 7 the callback reports.
  EXPECT_EQ(listed.json["count"], 1);
  EXPECT_EQ(listed.json["keys"], json::array({{{"label", label}, {"fingerprint", fingerprintOf(1)}}}));
  ASSERT_EQ(listed.json["problems"].size(), 1u);

  // Unpinning an unknown fingerprint still answers 200 with removed 0 and is audited "ok".
  auto none = call("DELETE", "/v1/admin/user-keys", json{{"fingerprint", fingerprintOf(2)}}.dump());
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.json["removed"], 0);
  EXPECT_EQ(lastAudit()["op"], "security.user_key.unpinned");
  EXPECT_EQ(lastAudit()["result"], "ok");
  EXPECT_EQ(lastAudit()["params_summary"], "removed=0");

  auto removed = call("DELETE", "/v1/admin/user-keys", json{{"fingerprint", fingerprintOf(1)}}.dump());
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(removed.json, json({{"ok", true}, {"removed", 1}, {"keyCount", 7}, {"reloaded", true}}));
  // Three calls: the second pin, the unpin that removed nothing and this one, so the callback runs
  // even when nothing was removed.
  EXPECT_EQ(reloads, 3);
}

TEST_F(SystemRoutesTest, UserKeyRefusals) {
  struct Row {
    const char* name;
    std::string method;
    std::string body;
    int status;
    std::string error;
    // Rows with nullptr expect the audit log length to stay unchanged.
    const char* auditOp;  // nullptr: nothing audited
  };
  const std::vector<Row> rows = {
      {"empty body", "POST", "", 400, "EOF", nullptr},
      {"empty key", "POST", R"({"public_key":""})", 400, "empty public key", "security.user_key.pinned"},
      {"two lines", "POST", json{{"public_key", keyLine(1) + "\n" + keyLine(2)}}.dump(), 400,
       "public key must be a single line", "security.user_key.pinned"},
      {"no fingerprint", "DELETE", R"({"fingerprint":""})", 400, "fingerprint is required",
       "security.user_key.unpinned"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken per row so the "nothing audited" case compares against this row's start.
    const size_t before = auditLines().size();
    auto r = call(row.method, "/v1/admin/user-keys", row.body);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.json["error"], row.error);
    if (row.auditOp == nullptr) {
      EXPECT_EQ(auditLines().size(), before);
    } else {
      EXPECT_EQ(lastAudit()["op"], row.auditOp);
      EXPECT_EQ(lastAudit()["result"], "error");
      EXPECT_EQ(lastAudit()["error"], row.error);
    }
  }

  // The router is not rebuilt, yet every method then answers 503, so the routes read the folder
  // from deps on each call.
  deps.userKeysDir.clear();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto r = call(method, "/v1/admin/user-keys", json{{"public_key", keyLine(1)}}.dump());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json["error"], "user-keys store not configured");
  }
}

TEST_F(SystemRoutesTest, AuditTailTakesOnlyCountsInRange) {
  // Targets run "0".."59", so "59" is the newest.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(auditWriter->Append({.Op = "test.op", .Actor = "t", .Target = std::to_string(i)}));
  struct Row {
    const char* query;
    size_t want;
  };
  // Empty, 0, 5000 and "x" all fall back to 50; 1000 is accepted but only 60 entries exist, so 60
  // come back.
  for (const Row& row : {Row{"", 50}, Row{"?n=3", 3}, Row{"?n=5000", 50}, Row{"?n=0", 50}, Row{"?n=x", 50},
                         Row{"?n=1000", 60}}) {
    SCOPED_TRACE(row.query);
    auto r = call("GET", std::string("/v1/admin/audit") + row.query);
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.json.size(), row.want);
    EXPECT_EQ(r.json[0]["target"], "59");  // newest first
    EXPECT_FALSE(r.json[0].contains("params"));
  }
  deps.audit = nullptr;
  // The reply layer appends a line feed to the encoded body.
  EXPECT_EQ(call("GET", "/v1/admin/audit").body, "[]\n");
}

TEST_F(SystemRoutesTest, StatusReportsSettingsAndCountersToAnyCaller) {
  // Stored in upper case to show that only the exact text "true" turns power_mode on.
  ASSERT_TRUE(db->SetSystemSetting("power_mode", "TRUE"));
  put("a");
  put("b");
  // audit_ops counts entries per op, so this one append gives {"instance.upsert": 1}.
  ASSERT_TRUE(auditWriter->Append({.Op = "instance.upsert", .Actor = "t"}));
  // Another user's process may read the status but not the admin routes.
  const Status stranger = fail("uid 1000 is neither the agent's user nor root");
  auto r = call("GET", "/v1/system/status", "", {}, stranger);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["agent_version"], "linux-abc123");
  EXPECT_EQ(r.json["power_mode"], false);
  EXPECT_EQ(r.json["security_mode"], "v1");
  EXPECT_EQ(r.json["system_settings"]["power_mode"], "TRUE");
  EXPECT_EQ(r.json["counters"], json({{"instances", 2}, {"domains", 0}, {"bindings", 0},
                                      {"audit_ops", {{"instance.upsert", 1}}}}));
  EXPECT_EQ(r.json["cloud_link"], json({{"state", "disabled"}, {"http_status", 0}, {"since", 0}}));
  EXPECT_EQ(r.json["audit_log_path"], "");
  EXPECT_EQ(r.json["now"], unixSeconds(clock.now()));

  // The link's state as the websocket client last told it.
  linkstate::LinkState link(clock);
  link.NotConnected();
  clock.advance(std::chrono::seconds(90));
  ASSERT_TRUE(link.DialRefused(401));
  link.RefreshRefused();
  deps.cloudLink = &link;
  EXPECT_EQ(call("GET", "/v1/system/status", "", {}, stranger).json["cloud_link"],
            json({{"state", "refused"}, {"http_status", 401}, {"since", unixSeconds(clock.now())}}));
  for (const char* path : {"/v1/admin/user-keys", "/v1/admin/audit", "/v1/admin/systemd-services"}) {
    EXPECT_EQ(call("GET", path, "", {}, stranger).status, 403) << path;
  }
}

TEST_F(SystemRoutesTest, OnlyTheTwoSettingsAreWritable) {
  std::vector<std::string> notified;
  callbacks.SetOnSystemSettingChanged([&](const std::string& key) { notified.push_back(key); });
  const size_t before = auditLines().size();
  // A refused key leaves no stored setting, no audit line and no notification.
  auto refused = call("POST", "/v1/admin/system/settings", R"({"key":"registry_url","value":"x"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["error"], R"(setting "registry_url" is not writable)");
  EXPECT_FALSE(db->AllSystemSettings()->contains("registry_url"));
  EXPECT_EQ(auditLines().size(), before);
  EXPECT_TRUE(notified.empty());

  // The value is not validated, so any text is stored and echoed.
  auto stored = call("POST", "/v1/admin/system/settings", R"({"key":"power_mode","value":"banana"})");
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(stored.json, json({{"ok", true}, {"key", "power_mode"}, {"value", "banana"}}));
  EXPECT_EQ(db->AllSystemSettings()->at("power_mode"), "banana");
  EXPECT_EQ(lastAudit()["op"], "system.setting.set");
  EXPECT_EQ(lastAudit()["target"], "power_mode");
  EXPECT_EQ(lastAudit()["params_summary"], "value=banana");
  EXPECT_EQ(notified, std::vector<std::string>{"power_mode"});
}

TEST_F(SystemRoutesTest, HostServicesListNullEmptyOrEntries) {
  struct Row {
    const char* name;
    std::optional<std::vector<system::ServiceInfo>> listed;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"none loaded", std::nullopt, "{\"services\":null}\n"},
      {"service manager failed", std::vector<system::ServiceInfo>{}, "{\"services\":[]}\n"},
      {"two", std::vector<system::ServiceInfo>{{.name = "tessalapp.hostsvc.a", .activeState = "active"},
                                               {.name = "tessalapp.hostsvc.b", .activeState = "inactive"}},
       R"({"services":[{"name":"tessalapp.hostsvc.a","active_state":"active"},)"
       R"({"name":"tessalapp.hostsvc.b","active_state":"inactive"}]})"
       "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Captures the row by reference; each row outlives the call made with it.
    deps.listHostServices = [&row] { return row.listed; };
    EXPECT_EQ(call("GET", "/v1/admin/systemd-services").body, row.body);
  }
}

}  // namespace
}  // namespace tessal::ipc
