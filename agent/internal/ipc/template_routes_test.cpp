/*
 * Tests the template routes through the routes fixture. SetUp creates instance "a" with an env
 * holding API_KEY and issues it a secret, and bearer() builds the header carrying it. Calls pass a
 * failing admin status, which shows that the bearer secret alone authenticates these routes.
 * Several tests also check that nothing is audited.
 */
#include "agent/internal/ipc/template_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/internal/ipc/routes_test_fixture.h"

namespace tessal::ipc {
namespace {

using nlohmann::json;

class TemplateRoutesTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // API_KEY is there so that self can be checked for redaction, and MODE so that a plain value
    // can be checked to pass through.
    put("a", R"({"env":{"API_KEY":"k","MODE":"m"}})");
    auto s = db->CreateInstanceSecret("a");
    ASSERT_TRUE(s);
    secret = *s;
  }
  Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  std::string secret;
};

TEST_F(TemplateRoutesTest, BearerCheck) {
  struct Row {
    const char* name;
    Headers headers;
    int status;
    const char* error;
  };
  // A lower-case scheme counts as a missing token, while a bare "Bearer " reaches the lookup and
  // fails as an invalid token.
  const Row rows[] = {
      {"no header", {}, 401, "missing bearer token"},
      {"lower-case scheme", {{"Authorization", "bearer " + secret}}, 401, "missing bearer token"},
      {"other scheme", {{"Authorization", "Basic abcdefgh"}}, 401, "missing bearer token"},
      {"prefix only", {{"Authorization", "Bearer "}}, 401, "invalid token"},
      {"unknown secret", bearer(std::string(64, 'f')), 401, "invalid token"},
      {"spaces around the secret", bearer("  " + secret + " \t"), 200, ""},
      {"header name in any case", {{"authorization", "Bearer " + secret}}, 200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The caller fails the admin check here, so success depends only on the bearer header.
    auto r = call("GET", "/v1/template/self", "", row.headers, fail("not admin"));
    EXPECT_EQ(r.status, row.status);
    // value() gives "" for successful replies, which carry no error field.
    EXPECT_EQ(r.json.value("error", ""), row.error);
  }
}

TEST_F(TemplateRoutesTest, SelfIsTheRedactedInstanceWithoutWorkState) {
  // A work state exists for "a", yet self must leave it out.
  rec.work = WorkState{"a", {}};
  auto r = call("GET", "/v1/template/self", "", bearer(secret), fail("a container"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["id"], "a");
  EXPECT_EQ(r.json["config"]["env"], json({{"API_KEY", "<redacted>"}, {"MODE", "m"}}));
  EXPECT_EQ(r.json["sanitized"], true);
  EXPECT_FALSE(r.json.contains("work_state"));
}

TEST_F(TemplateRoutesTest, SelfOfADeletedInstanceIsServerError) {
  // The secret outlives a row removed behind the store's back only in theory;
  // the route must still not answer 200.
  ASSERT_TRUE(db->DeleteInstance("a"));
  auto r = call("GET", "/v1/template/self", "", bearer(secret));
  EXPECT_NE(r.status, 200);
}

TEST_F(TemplateRoutesTest, StateStoresPayloadTextAsObservedDetails) {
  // Text after the JSON object is ignored, and the stored payload keeps key order b before a with
  // <> escaped.
  auto r = call("POST", "/v1/template/state", R"({"state":"ready","payload":{"b":[1,2],"a":"<x>"}} trailing)",
                bearer(secret));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, json({{"ok", true}}));
  auto row = db->GetInstance("a");
  EXPECT_EQ(row->ObservedState, "ready");
  EXPECT_EQ(row->ObservedJSON, R"({"b":[1,2],"a":"\u003cx\u003e"})");
  EXPECT_EQ(unixSeconds(row->ObservedAt), unixSeconds(clock.now()));

  // A state without payload clears the stored details to "".
  r = call("POST", "/v1/template/state", R"({"state":"busy"})", bearer(secret));
  ASSERT_EQ(r.status, 200);
  row = db->GetInstance("a");
  EXPECT_EQ(row->ObservedState, "busy");
  EXPECT_EQ(row->ObservedJSON, "");
  EXPECT_TRUE(auditLines().empty());
}

TEST_F(TemplateRoutesTest, BodyErrorsAreBadRequests) {
  for (const char* route : {"/v1/template/state", "/v1/template/event"}) {
    SCOPED_TRACE(route);
    // An empty body gives "EOF", and non-string fields give 400 on both routes.
    EXPECT_EQ(call("POST", route, "", bearer(secret)).json["error"], "EOF");
    EXPECT_EQ(call("POST", route, R"({"state":1,"type":2})", bearer(secret)).status, 400);
    // The body is larger than the 1 MiB limit, so decoding stops inside the string and reports
    // "unexpected EOF".
    auto big = call("POST", route, R"({"payload":")" + std::string(1 << 20, 'x') + "\"}", bearer(secret));
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(big.json["error"], "unexpected EOF");
  }
  // No failed request stored a state.
  EXPECT_EQ(db->GetInstance("a")->ObservedState, "");
}

// The log gets a short preview of the payload, with secret values masked.
TEST_F(TemplateRoutesTest, EventIsLoggedAndAccepted) {
  struct Row {
    const char* name;
    std::string payload;
    std::string wantLogged;
  };
  const std::string note(1000, 'x');
  const Row rows[] = {
      {"small payload", R"({"files":3})", R"({"files":3})"},
      {"long payload cut", R"({"note":")" + note + R"("})", R"({"note":")" + note.substr(0, 256 - 9) + "…"},
      {"secret masked", R"({"files":3,"password":"hunter22"})", R"({"files":3,"password":"\u003credacted\u003e"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared per row so each row checks only its own log line.
    sink->lines.clear();
    auto r = call("POST", "/v1/template/event", R"({"type":"backup.done","payload":)" + row.payload + "}",
                  bearer(secret));
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    bool logged = false;
    for (const auto& line : sink->lines) {
      auto entry = json::parse(line);
      if (entry["msg"] != "template event") continue;
      logged = true;
      EXPECT_EQ(entry["level"], "INFO");
      EXPECT_EQ(entry["instance"], "a");
      EXPECT_EQ(entry["type"], "backup.done");
      EXPECT_EQ(entry["payload"], row.wantLogged);
    }
    EXPECT_TRUE(logged);
  }
  EXPECT_TRUE(auditLines().empty());
}

TEST_F(TemplateRoutesTest, ReplacedSecretIsRefused) {
  // Issuing a new secret through the admin route replaces the old one, which is then refused.
  auto issued = call("POST", "/v1/admin/instances/a/secret");
  ASSERT_EQ(issued.status, 200);
  auto r = call("GET", "/v1/template/self", "", bearer(secret));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json["error"], "invalid token");
  EXPECT_EQ(call("GET", "/v1/template/self", "", bearer(issued.json["secret"])).status, 200);
}

}  // namespace
}  // namespace tessal::ipc
