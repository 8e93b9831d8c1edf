/*
 * Tests the router through the full route table that the fixture builds, without any socket. Each
 * test hands a request to call() and checks the status, content type, body or headers of the
 * answer. Some tests also check side effects: the fake reconciler's trigger count, store rows,
 * audit lines and the debug log sink. Together they cover 404 and 405 answers, HEAD on GET routes,
 * the admin guard, percent-decoded path parameters and request logging.
 */
#include "agent/internal/ipc/router.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/internal/ipc/routes_test_fixture.h"

namespace tessal::ipc {
namespace {

using nlohmann::json;

class RouterTest : public testing::RoutesTest {};

TEST_F(RouterTest, UnknownPathIsPlainNotFound) {
  // These paths match no pattern: an extra trailing segment or a trailing slash changes the
  // segment count, and "/" matches nothing.
  for (const char* target : {"/v1/nothing", "/v1/admin/instances/a/b/c", "/v1/health/", "/"}) {
    SCOPED_TRACE(target);
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST_F(RouterTest, WrongMethodIsPlainMethodNotAllowedWithAllow) {
  struct Row {
    const char* method;
    const char* target;
    const char* allow;
  };
  // Allow lists the methods registered for the matched pattern, with HEAD beside GET.
  // "/v1/admin/instances" has GET and POST, so it reads "GET, HEAD, POST".
  for (const Row& row : {Row{"PUT", "/v1/admin/reconcile", "POST"},
                         Row{"DELETE", "/v1/admin/instances", "GET, HEAD, POST"},
                         Row{"POST", "/v1/health", "GET, HEAD"}, Row{"GET", "/v1/admin/instances/a", "DELETE"}}) {
    SCOPED_TRACE(row.target);
    auto r = call(row.method, row.target);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Allow"), row.allow);
  }
  // A 405 runs no handler, so reconcile is never triggered.
  EXPECT_EQ(rec.triggers, 0);
}

TEST_F(RouterTest, HealthAnswersGetAndHead) {
  for (const char* method : {"GET", "HEAD"}) {
    // The query string is ignored when matching. Health is outside the admin prefix, so the
    // failing guard status has no effect.
    auto r = call(method, "/v1/health?x=1", "", {}, fail("anyone"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, json({{"ok", true}, {"ts", unixSeconds(clock.now())}}));
  }
}

TEST_F(RouterTest, GuardRefusesEveryAdminRouteAndNothingElse) {
  put("a");
  const Status refused = fail("uid 1000 is neither the agent's user nor root");
  struct Row {
    const char* method;
    const char* target;
  };
  for (const Row& row : {Row{"GET", "/v1/admin/instances"}, Row{"POST", "/v1/admin/instances"},
                         Row{"DELETE", "/v1/admin/instances/a"}, Row{"POST", "/v1/admin/instances/a/state"},
                         Row{"POST", "/v1/admin/reconcile"}, Row{"POST", "/v1/admin/instances/a/secret"},
                         Row{"GET", "/v1/admin/instances/a/config-input"}, Row{"GET", "/v1/admin/instances/a/logs"}}) {
    SCOPED_TRACE(row.target);
    // Every row carries a body that would create instance "b" if a handler ran. The checks after
    // the loop prove that none ran: no trigger, "a" still "installed", no "b" and no audit lines.
    auto r = call(row.method, row.target, R"({"id":"b","template_id":"t","state":"stopped"})", {}, refused);
    EXPECT_EQ(r.status, 403);
    // The reply is the fixed refusal text, not the message of the failed status.
    EXPECT_EQ(r.json, json({{"error", std::string(kAdminRefused)}}));
  }
  EXPECT_EQ(rec.triggers, 0);
  EXPECT_EQ(db->GetInstance("a")->DesiredState, "installed");
  EXPECT_FALSE(db->GetInstance("b").has_value());
  EXPECT_TRUE(auditLines().empty());

  EXPECT_EQ(call("GET", "/v1/health", "", {}, refused).status, 200);
  // Outside the admin prefix the guard is not consulted, so the template route answers with its
  // own 401 instead of 403.
  EXPECT_EQ(call("GET", "/v1/template/self", "", {}, refused).status, 401);
}

TEST_F(RouterTest, PathParametersArePercentDecoded) {
  put("a b");
  auto r = call("DELETE", "/v1/admin/instances/a%20b");
  EXPECT_EQ(r.json, json({{"ok", true}, {"marked_removed", "a b"}}));
  // A truncated escape cannot be decoded, and the request gets 400.
  EXPECT_EQ(call("DELETE", "/v1/admin/instances/a%2").status, 400);
}

TEST_F(RouterTest, EveryRequestIsLoggedAtDebug) {
  call("DELETE", "/v1/admin/instances/x%2Fy?hard=0");
  ASSERT_FALSE(sink->lines.empty());
  auto entry = json::parse(sink->lines.back());
  EXPECT_EQ(entry["msg"], "ipc");
  EXPECT_EQ(entry["level"], "DEBUG");
  EXPECT_EQ(entry["method"], "DELETE");
  // The logged path is the decoded path with the query dropped: "%2F" becomes "/".
  EXPECT_EQ(entry["path"], "/v1/admin/instances/x/y");
  EXPECT_EQ(entry["status"], 404);
  EXPECT_TRUE(entry["dur_ms"].is_number_integer());
}

}  // namespace
}  // namespace tessal::ipc
