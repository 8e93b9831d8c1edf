/*
 * Exercises Store's domain and ingress-binding methods on a database opened by the StoreTest
 * fixture, checking returned values as well as raw column contents read with rows(). SetUp adds
 * instance i1 with service web so binding rows can meet their foreign keys, and the fake clock is
 * advanced to show which writes move updated_at.
 */
#include <gtest/gtest.h>

#include "agent/internal/store/store_test_fixture.h"

namespace tessal::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::seconds;

class DomainsTest : public StoreTest {
 protected:
  void SetUp() override {
    store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->UpsertInstance(instance("i1")));
    ASSERT_TRUE(store->UpsertService({"i1", "web", "host_port", "127.0.0.1:8000", ""}));
  }
  // Fails the test unless exactly one domain is listed, and returns it or an empty Domain.
  Domain only() {
    auto list = store->ListDomains();
    EXPECT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
    return list->empty() ? Domain{} : list->front();
  }
  std::unique_ptr<Store> store;
};

TEST_F(DomainsTest, UpsertDefaultsToPendingAndKeepsWhatIngressRecorded) {
  ASSERT_TRUE(store->UpsertDomain("a.localhost", ""));
  EXPECT_THAT(rows("SELECT status, desired_status, observed_status FROM domains"),
              ElementsAre("pending|pending|pending"));
  // Stored times are whole seconds, so the expected created_at is the clock truncated to seconds.
  const Time created = std::chrono::time_point_cast<seconds>(clock.now());

  clock.advance(seconds(10));
  ASSERT_TRUE(store->SetDomainObserved("a.localhost", "error", "acme refused"));
  ASSERT_TRUE(store->SetDomainCert("a.localhost", Time(seconds(1'800'000'000)), "Local CA"));
  ASSERT_TRUE(store->SetDomainBasicAuth("a.localhost", "admin", "$2y$10$hash"));
  clock.advance(seconds(10));
  // This upsert changes only desired and status. Observed state, certificate, error text, basic
  // auth and created_at written earlier are kept, and updated_at moves 20 s past creation.
  ASSERT_TRUE(store->UpsertDomain("a.localhost", "ready"));

  Domain d = only();
  EXPECT_EQ(d, (Domain{"a.localhost", "ready", "error", Time(seconds(1'800'000'000)), "Local CA", "acme refused",
                       "admin", "$2y$10$hash", created, std::chrono::time_point_cast<seconds>(clock.now())}));
  EXPECT_THAT(rows("SELECT status FROM domains"), ElementsAre("ready"));

  // An empty Time and empty credentials clear these columns; the raw cert_not_after becomes 0.
  ASSERT_TRUE(store->SetDomainCert("a.localhost", Time{}, ""));
  ASSERT_TRUE(store->SetDomainBasicAuth("a.localhost", "", ""));
  d = only();
  EXPECT_EQ(d.CertNotAfter, Time{});
  EXPECT_EQ(d.BasicAuthUser, "");
  EXPECT_THAT(rows("SELECT cert_not_after FROM domains"), ElementsAre("0"));
}

TEST_F(DomainsTest, DomainErrors) {
  auto st = store->UpsertDomain("", "ready");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "domain is required");
  // "active" passes the method's own checks but breaks the table's CHECK constraint, and the error
  // carries the "upsert domain" prefix.
  st = store->UpsertDomain("b.localhost", "active");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("upsert domain b.localhost: CHECK constraint failed"));

  st = store->SetDomainBasicAuth("ghost.localhost", "admin", "hash");
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrNotFound));
  ASSERT_TRUE(store->UpsertDomain("a.localhost", ""));
  st = store->SetDomainBasicAuth("a.localhost", "admin", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "username and hash must be set together (or both empty to clear)");
  st = store->SetDomainBasicAuth("", "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "domain is required");
  // Unlike SetDomainBasicAuth, these two succeed when no row matches.
  EXPECT_TRUE(store->SetDomainObserved("ghost.localhost", "ready", ""));
  EXPECT_TRUE(store->DeleteDomain("ghost.localhost"));
}

TEST_F(DomainsTest, LegacyNullDesiredStatusFallsBackToStatus) {
  ASSERT_TRUE(store->UpsertDomain("a.localhost", "claiming"));
  // Simulates a row whose newer columns are NULL: desired falls back to status, and observed reads
  // as "".
  exec("UPDATE domains SET desired_status = NULL, observed_status = NULL");
  Domain d = only();
  EXPECT_EQ(d.DesiredStatus, "claiming");
  EXPECT_EQ(d.ObservedStatus, "");
}

TEST_F(DomainsTest, BindingRules) {
  ASSERT_TRUE(store->UpsertDomain("a.localhost", ""));
  struct Row {
    const char* name;
    IngressBinding in;
    std::string wantError;  // empty: stored
    IngressBinding listed;
    std::string nulls;  // instance_id IS NULL | service_name IS NULL
  };
  // Every accepted row uses a.localhost, so each one replaces the previous binding through the
  // upsert's conflict clause and the listing holds one entry. nulls is the raw "instance_id IS
  // NULL|service_name IS NULL" pair.
  std::vector<Row> table = {
      {"service binding, mode defaults to root", {"a.localhost", "i1", "web", 0, "", ""}, "",
       {"a.localhost", "i1", "web", 0, "root", ""}, "0|0"},
      {"path mode with prefix", {"a.localhost", "i1", "web", 0, "path", "/app"}, "",
       {"a.localhost", "i1", "web", 0, "path", "/app"}, "0|0"},
      {"local port drops a lone instance id", {"a.localhost", "i1", "", 8080, "", ""}, "",
       {"a.localhost", "", "", 8080, "root", ""}, "1|1"},
      {"local port alone", {"a.localhost", "", "", 9090, "root", ""}, "",
       {"a.localhost", "", "", 9090, "root", ""}, "1|1"},
      {"service binding keeps a negative port", {"a.localhost", "i1", "web", -1, "", ""}, "",
       {"a.localhost", "i1", "web", -1, "root", ""}, "0|0"},
      {"no domain", {"", "i1", "web", 0, "", ""}, "domain required"},
      {"neither target", {"a.localhost", "i1", "", 0, "", ""},
       "binding needs either instance_id+service_name or local_port"},
      {"both targets", {"a.localhost", "i1", "web", 8080, "", ""},
       "binding cannot set both instance/service and local_port"},
      {"unknown domain", {"ghost.localhost", "i1", "web", 0, "", ""},
       "upsert binding ghost.localhost: FOREIGN KEY constraint failed"},
      {"unknown instance", {"a.localhost", "ghost", "web", 0, "", ""},
       "upsert binding a.localhost: FOREIGN KEY constraint failed"},
      {"unknown mode", {"a.localhost", "i1", "web", 0, "prefix", ""},
       "upsert binding a.localhost: CHECK constraint failed: mode IN ('root','path')"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto st = store->UpsertBinding(row.in);
    if (!row.wantError.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), row.wantError);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    auto list = store->ListBindings();
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, std::vector<IngressBinding>{row.listed});
    // Local-port bindings must store NULL, not empty text, for instance and service.
    EXPECT_THAT(rows("SELECT instance_id IS NULL, service_name IS NULL FROM ingress_bindings"),
                ElementsAre(row.nulls));
  }
}

TEST_F(DomainsTest, DeletingDomainDeletesItsBinding) {
  ASSERT_TRUE(store->UpsertDomain("a.localhost", ""));
  ASSERT_TRUE(store->UpsertDomain("b.localhost", ""));
  ASSERT_TRUE(store->UpsertBinding({"a.localhost", "i1", "web", 0, "", ""}));
  ASSERT_TRUE(store->UpsertBinding({"b.localhost", "", "", 3000, "", ""}));
  // The binding of a.localhost disappears along with its domain, while b.localhost's binding
  // stays.
  ASSERT_TRUE(store->DeleteDomain("a.localhost"));
  auto list = store->ListBindings();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<IngressBinding>{{"b.localhost", "", "", 3000, "root", ""}}));
  ASSERT_TRUE(store->DeleteBinding("b.localhost"));
  // A second delete of the same binding still succeeds, and the domain row outlives its binding.
  ASSERT_TRUE(store->DeleteBinding("b.localhost"));
  EXPECT_TRUE(store->ListBindings()->empty());
  EXPECT_THAT(rows("SELECT domain FROM domains"), ElementsAre("b.localhost"));
}

}  // namespace
}  // namespace tessal::store::testing
