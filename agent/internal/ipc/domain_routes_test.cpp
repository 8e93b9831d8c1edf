/*
 * Drives the proxy admin routes through the shared routes fixture with a counting fake ingress,
 * checking replies, stored rows, audit lines and how often the pass and ingress loops were
 * triggered. Each test runs a sequence on one fixture, so counters and list positions accumulate
 * from earlier calls in the same test. The fake fails every reload while failWith is non-empty, so
 * the tests can show the domain upsert ignoring reload failures and the reload route reporting
 * them.
 */
#include "agent/internal/ipc/domain_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/basicauth/credentials.h"
#include "agent/internal/ipc/routes_test_fixture.h"
#include "tests/support/program_runner.h"

namespace tessal::ipc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// Counts every Reload, failed ones included.
class FakeIngress final : public IngressManager {
 public:
  Status Reload(std::stop_token) override {
    ++reloads;
    if (!failWith.empty()) return fail(failWith);
    return {};
  }
  int reloads = 0;
  std::string failWith;
};

class DomainRoutesTest : public testing::RoutesTest {
 protected:
  // The fake is installed before the base SetUp; ServicesAndReload later sets deps.ingress to null
  // to reach the 503 branch.
  void SetUp() override {
    deps.ingress = &ingress;
    RoutesTest::SetUp();
  }

  json lastAudit() { return auditLines().back(); }
  // Finds a domain by name in the full listing, nullopt when absent.
  std::optional<store::Domain> stored(const std::string& name) {
    auto domains = db->ListDomains();
    for (auto& d : *domains) {
      if (d.Domain == name) return d;
    }
    return std::nullopt;
  }

  FakeIngress ingress;
};

TEST_F(DomainRoutesTest, DomainUpsertListAndDelete) {
  auto r = call("POST", "/v1/admin/domains", R"({"domain":"a.localhost"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, (json{{"ok", true}, {"domain", "a.localhost"}}));
  // No desired_status was sent, so the value read back is the store's default.
  EXPECT_EQ(stored("a.localhost")->DesiredStatus, "pending");
  // One upsert gives one direct reload plus one trigger of each loop.
  EXPECT_EQ(ingress.reloads, 1);
  EXPECT_EQ(rec.triggers, 1);
  EXPECT_EQ(rec.ingressTriggers, 1);
  json entry = lastAudit();
  EXPECT_EQ(entry["op"], "domain.upsert");
  EXPECT_EQ(entry["actor"], "tessalctl");
  EXPECT_EQ(entry["params_summary"], "desired=");

  // A failing proxy reload does not change the reply.
  ingress.failWith = "reload caddy: boom";
  // b.localhost is stored despite the failing reload, which is why the listing below has two
  // domains.
  EXPECT_EQ(call("POST", "/v1/admin/domains", R"({"domain":"b.localhost","desired_status":"ready"})").status, 200);

  // "active" is not in kDomainStatuses, so the enum check refuses it and the refusal is audited.
  r = call("POST", "/v1/admin/domains", R"({"domain":"c.localhost","desired_status":"active"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(lastAudit()["result"], "error");
  EXPECT_EQ(call("POST", "/v1/admin/domains", "{").status, 400);

  r = call("GET", "/v1/admin/domains");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json.size(), 2u);
  EXPECT_EQ(r.json[0]["domain"], "a.localhost");
  EXPECT_EQ(r.json[0]["observed_status"], "pending");
  // A new domain has no cert expiry, no basic-auth user and no binding, so all three keys are left
  // out.
  EXPECT_FALSE(r.json[0].contains("cert_not_after"));
  EXPECT_FALSE(r.json[0].contains("basic_auth_user"));
  EXPECT_FALSE(r.json[0].contains("binding"));

  // Deleting takes the binding with it; a missing domain is no error.
  ASSERT_TRUE(db->UpsertBinding({"a.localhost", "", "", 3000, "", ""}));
  r = call("DELETE", "/v1/admin/domains/a.localhost");
  EXPECT_EQ(r.json, (json{{"ok", true}, {"deleted", "a.localhost"}}));
  EXPECT_TRUE(db->ListBindings()->empty());
  // Deleting a domain that was never stored succeeds and is audited as ok.
  r = call("DELETE", "/v1/admin/domains/missing.localhost");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(lastAudit()["result"], "ok");
}

TEST_F(DomainRoutesTest, Bindings) {
  ASSERT_TRUE(db->UpsertDomain("a.localhost", ""));
  put("i1");
  // An unknown domain is refused by the store and audited as a binding.upsert error.
  auto r = call("POST", "/v1/admin/bindings", R"({"domain":"nowhere.localhost","local_port":3000})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(lastAudit()["op"], "binding.upsert");
  EXPECT_EQ(lastAudit()["result"], "error");
  // Instance/service together with local_port is refused with the store's message.
  r = call("POST", "/v1/admin/bindings",
           R"({"domain":"a.localhost","instance_id":"i1","service_name":"web","local_port":3000})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["error"], "binding cannot set both instance/service and local_port");
  // A string local_port fails the integer read before anything is audited.
  EXPECT_EQ(call("POST", "/v1/admin/bindings", R"({"domain":"a.localhost","local_port":"x"})").status, 400);

  r = call("POST", "/v1/admin/bindings", R"({"domain":"a.localhost","local_port":3000})");
  EXPECT_EQ(r.json, (json{{"ok", true}, {"domain", "a.localhost"}}));
  // Empty instance and service leave the summary ending in a bare "/".
  EXPECT_EQ(lastAudit()["params_summary"], "a.localhost -> /");
  EXPECT_EQ(lastAudit()["params"]["local_port"], 3000);
  r = call("GET", "/v1/admin/domains");
  // The empty mode was stored as "root"; local_port is not part of the listed binding.
  EXPECT_EQ(r.json[0]["binding"],
            (json{{"instance_id", ""}, {"service_name", ""}, {"mode", "root"}, {"path_prefix", ""}}));

  r = call("POST", "/v1/admin/bindings",
           R"({"domain":"a.localhost","instance_id":"i1","service_name":"web","mode":"path","path_prefix":"/api"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(lastAudit()["params_summary"], "a.localhost -> i1/web");
  // Two triggers of each loop, one per successful upsert; the refused posts woke nothing.
  EXPECT_EQ(rec.triggers, 2);
  EXPECT_EQ(rec.ingressTriggers, 2);

  r = call("DELETE", "/v1/admin/bindings/a.localhost");
  EXPECT_EQ(r.json, (json{{"ok", true}, {"unbound", "a.localhost"}}));
  // The second delete finds no row and still answers 200.
  EXPECT_EQ(call("DELETE", "/v1/admin/bindings/a.localhost").status, 200);
  EXPECT_TRUE(db->ListBindings()->empty());
  // Binding routes wake the loops but never reload the proxy themselves.
  EXPECT_EQ(ingress.reloads, 0);
}

TEST_F(DomainRoutesTest, BasicAuthStoresOnlyTheHash) {
  const std::string password = "correct horse battery";
  const std::string body = R"({"username":"alice","password":")" + password + R"("})";
  auto r = call("POST", "/v1/admin/domains/missing.localhost/basic-auth", body);
  // A valid body for a missing domain reaches the store, whose not-found becomes an audited 404.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(lastAudit()["op"], "domain.set_basic_auth");
  EXPECT_EQ(lastAudit()["result"], "error");
  const size_t audited = auditLines().size();
  // A password the validator rejects gives 400 before the domain lookup, so no audit line is
  // added.
  r = call("POST", "/v1/admin/domains/missing.localhost/basic-auth", R"({"username":"alice","password":"short"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(auditLines().size(), audited);

  ASSERT_TRUE(db->UpsertDomain("a.localhost", ""));
  r = call("POST", "/v1/admin/domains/a.localhost/basic-auth", body);
  EXPECT_EQ(r.json, (json{{"ok", true}, {"domain", "a.localhost"}, {"username", "alice"}}));
  EXPECT_EQ(lastAudit()["params_summary"], "user=alice");
  // The stored value is a valid hash, and the password appears nowhere in the audit file.
  EXPECT_TRUE(basicauth::ValidHash(stored("a.localhost")->BasicAuthHash));
  EXPECT_THAT(testsupport::readText(auditPath()), Not(HasSubstr(password)));
  EXPECT_EQ(call("GET", "/v1/admin/domains").json[0]["basic_auth_user"], "alice");
  // Setting basic auth wakes only the ingress loop.
  EXPECT_EQ(rec.triggers, 0);
  EXPECT_EQ(rec.ingressTriggers, 1);

  r = call("DELETE", "/v1/admin/domains/a.localhost/basic-auth");
  EXPECT_EQ(r.json, (json{{"ok", true}, {"domain", "a.localhost"}, {"cleared", true}}));
  EXPECT_EQ(stored("a.localhost")->BasicAuthHash, "");
  // Clearing on a missing domain is a 404 as well.
  EXPECT_EQ(call("DELETE", "/v1/admin/domains/missing.localhost/basic-auth").status, 404);
}

TEST_F(DomainRoutesTest, ServicesAndReload) {
  put("i1");
  auto r = call("POST", "/v1/admin/services",
                R"({"instance_id":"i1","service_name":"web","target_type":"docker_dns","target":"tessal-i1:80"})");
  EXPECT_EQ(r.json, (json{{"ok", true}}));
  // The audit target is instance/service and the summary target_type=target.
  EXPECT_EQ(lastAudit()["target"], "i1/web");
  EXPECT_EQ(lastAudit()["params_summary"], "docker_dns=tessal-i1:80");
  EXPECT_EQ(rec.ingressTriggers, 1);
  // Without target_type and target the store refuses the service, audited as an error.
  r = call("POST", "/v1/admin/services", R"({"instance_id":"i1","service_name":"web"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(lastAudit()["result"], "error");

  r = call("POST", "/v1/admin/ingress/reload");
  EXPECT_EQ(r.json, (json{{"ok", true}, {"reloaded", true}}));
  ingress.failWith = "reload caddy: caddy reload exit=1 output=bad";
  r = call("POST", "/v1/admin/ingress/reload");
  EXPECT_EQ(r.status, 500);
  // The reload error's message is copied unchanged into the audit entry.
  EXPECT_EQ(lastAudit()["error"], "reload caddy: caddy reload exit=1 output=bad");
  deps.ingress = nullptr;
  r = call("POST", "/v1/admin/ingress/reload");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json["error"], "ingress not enabled");
  // Only the first service upsert woke a pass; the refused upsert and the reload calls did not.
  EXPECT_EQ(rec.triggers, 1);
}

}  // namespace
}  // namespace tessal::ipc
