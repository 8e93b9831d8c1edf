/*
 * Tests instance and service rows through the OpenedStoreTest fixture, which provides a store, a
 * clock the tests advance by hand, and the rows/exec helpers for raw SQL. Raw SQL is used to
 * inspect stored columns and to damage rows behind the store's back, such as NULL versions, moved
 * sealed values and plain-text configs. The tests cover round trips, validation and constraint
 * errors, list order, desired-state changes, service upserts, cascading deletes, and several
 * threads sharing one store.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent/internal/store/store_test_fixture.h"

namespace tessal::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::seconds;

using InstancesTest = OpenedStoreTest;

TEST_F(InstancesTest, UpsertRoundTripsAndKeepsCreatedAtAndObservedState) {
  Instance in = instance("i1");
  in.Version = "";  // empty text is a value, not a missing one
  ASSERT_TRUE(store->UpsertInstance(in));
  // Captured right after the first upsert; this is the created_at that the second upsert must
  // keep.
  const Time created = clock.now();
  clock.advance(seconds(5));
  ASSERT_TRUE(store->SetObservedState("i1", "error", "pull failed"));
  const Time observed = clock.now();
  clock.advance(seconds(5));

  in.Version = "2.0";
  in.DesiredState = "stopped";
  in.ConfigJSON = R"({"image":"nginx:2"})";
  ASSERT_TRUE(store->UpsertInstance(in));

  auto got = store->GetInstance("i1");
  ASSERT_TRUE(got) << got.error().message();
  // Times are cast to whole seconds because the store keeps Unix seconds. created_at and the
  // observed fields come from before the second upsert; updated_at is the final clock time.
  Instance want = in;
  want.ObservedState = "error";
  want.ObservedJSON = "pull failed";
  want.ObservedAt = std::chrono::time_point_cast<seconds>(observed);
  want.CreatedAt = std::chrono::time_point_cast<seconds>(created);
  want.UpdatedAt = std::chrono::time_point_cast<seconds>(clock.now());
  EXPECT_EQ(*got, want);
}

TEST_F(InstancesTest, NewInstanceHasNoObservedStateAndKeepsGivenCreatedAt) {
  Instance in = instance("i1");
  // A non-zero CreatedAt is stored as given rather than replaced by the clock.
  in.CreatedAt = Time(seconds(1'600'000'000));
  ASSERT_TRUE(store->UpsertInstance(in));
  auto got = store->GetInstance("i1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CreatedAt, Time(seconds(1'600'000'000)));
  EXPECT_EQ(got->ObservedState, "");
  EXPECT_EQ(got->ObservedAt, Time{});
}

// The first two rows fail the checks in UpsertInstance before any SQL runs. The last two pass them
// and are refused by CHECK constraints, whose messages carry the "upsert instance bad:" prefix.
TEST_F(InstancesTest, UpsertErrors) {
  struct Row {
    const char* name;
    std::function<void(Instance&)> change;
    std::string want;
  };
  std::vector<Row> table = {
      {"missing id", [](Instance& i) { i.ID = ""; },
       "upsert instance: id, template_id, runtime, desired_state are required"},
      {"missing template", [](Instance& i) { i.TemplateID = ""; },
       "upsert instance: id, template_id, runtime, desired_state are required"},
      {"unknown runtime", [](Instance& i) { i.Runtime = "vm"; },
       "upsert instance bad: CHECK constraint failed: runtime IN ('container','system','compose')"},
      {"unknown desired state", [](Instance& i) { i.DesiredState = "running"; },
       "upsert instance bad: CHECK constraint failed: desired_state IN ('installed','stopped','removed')"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Instance in = instance("bad");
    row.change(in);
    auto st = store->UpsertInstance(in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), row.want);
  }
  // None of the refused upserts may leave a row behind.
  EXPECT_THAT(rows("SELECT count(*) FROM instances"), ElementsAre("0"));
}

// The missing-row error is the bare sentinel, with no wrapping text. Delete and SetObservedState
// do not check row counts, so both succeed for an unknown id.
TEST_F(InstancesTest, MissingInstanceIsNotFoundAndDeletingItSucceeds) {
  auto got = store->GetInstance("ghost");
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrNotFound));
  EXPECT_EQ(got.error().message(), "not found");
  EXPECT_TRUE(store->DeleteInstance("ghost"));
  EXPECT_TRUE(store->SetObservedState("ghost", "installed", ""));
}

// zeta and alpha share a created_at second, so rowid decides their order. Upserting zeta again
// later leaves it first, because only updated_at moves.
TEST_F(InstancesTest, ListIsInFirstCreationOrder) {
  ASSERT_TRUE(store->UpsertInstance(instance("zeta")));
  ASSERT_TRUE(store->UpsertInstance(instance("alpha")));  // same second as zeta
  clock.advance(seconds(1));
  ASSERT_TRUE(store->UpsertInstance(instance("mid")));
  clock.advance(seconds(1));
  ASSERT_TRUE(store->UpsertInstance(instance("zeta")));  // update moves updated_at only
  auto list = store->ListInstances();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& i : *list) ids.push_back(i.ID);
  EXPECT_THAT(ids, ElementsAre("zeta", "alpha", "mid"));
}

// ListInstances uses the same scanInstance, so a single damaged row fails the whole list.
TEST_F(InstancesTest, NullVersionIsAReadError) {
  ASSERT_TRUE(store->UpsertInstance(instance("i1")));
  exec("UPDATE instances SET version = NULL WHERE id = 'i1'");
  auto got = store->GetInstance("i1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read instance i1: version is NULL");
  EXPECT_FALSE(store->ListInstances());
}

// Sealed configs start with the "tessal-sealed:v1:" prefix and do not contain the plain text. A
// plain value written directly still reads back as is, and the next upsert seals it again.
TEST_F(InstancesTest, ConfigIsSealedAtRestAndLegacyPlainStillReads) {
  Instance in = instance("i1");
  in.ConfigJSON = R"({"env":{"PASSWORD":"hunter2-secret"}})";
  ASSERT_TRUE(store->UpsertInstance(in));
  auto stored = rows("SELECT config_json FROM instances WHERE id = 'i1'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_THAT(stored[0], ::testing::StartsWith("tessal-sealed:v1:"));
  EXPECT_THAT(stored[0], ::testing::Not(HasSubstr("hunter2")));
  EXPECT_EQ(store->GetInstance("i1")->ConfigJSON, in.ConfigJSON);

  exec(R"(UPDATE instances SET config_json = '{"legacy":true}' WHERE id = 'i1')");
  EXPECT_EQ(store->GetInstance("i1")->ConfigJSON, R"({"legacy":true})");
  ASSERT_TRUE(store->UpsertInstance(in));
  EXPECT_THAT(rows("SELECT config_json FROM instances WHERE id = 'i1'").at(0),
              ::testing::StartsWith("tessal-sealed:v1:"));
}

// Both rows hold validly sealed values; the only thing wrong is that the context (column plus id)
// does not match.
TEST_F(InstancesTest, SealedValueThatFailsToOpenIsAnError) {
  ASSERT_TRUE(store->UpsertInstance(instance("a")));
  ASSERT_TRUE(store->UpsertInstance(instance("b")));
  // b's sealed config moved into a's row must not authenticate there.
  exec("UPDATE instances SET config_json = (SELECT config_json FROM instances WHERE id = 'b') WHERE id = 'a'");
  auto moved = store->GetInstance("a");
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error().message(), HasSubstr("read instance a: config_json: open sealed value"));

}

// Checks that SetDesiredState touches only desired_state and updated_at: config, version and
// observed state survive the change.
TEST_F(InstancesTest, SetDesiredStateChangesOnlyTheDesiredState) {
  Instance row = instance("a");
  ASSERT_TRUE(store->UpsertInstance(row));
  ASSERT_TRUE(store->SetObservedState("a", "running", "detail"));
  clock.advance(std::chrono::seconds(5));

  EXPECT_EQ(store->SetDesiredState("a", DesiredStopped).value(), true);
  auto after = store->GetInstance("a").value();
  EXPECT_EQ(after.DesiredState, "stopped");
  EXPECT_EQ(after.UpdatedAt, clock.now());
  EXPECT_EQ(after.ConfigJSON, row.ConfigJSON);
  EXPECT_EQ(after.Version, row.Version);
  EXPECT_EQ(after.ObservedState, "running");

  clock.advance(std::chrono::seconds(5));
  // Repeating the same state returns false and leaves updated_at at the earlier time, even though
  // the clock moved 5 seconds.
  EXPECT_EQ(store->SetDesiredState("a", DesiredStopped).value(), false);
  EXPECT_EQ(store->GetInstance("a")->UpdatedAt, after.UpdatedAt);

  auto missing = store->SetDesiredState("ghost", DesiredStopped);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotFound));
  // "paused" passes the code and is refused by the table's CHECK constraint, wrapped with the
  // instance id.
  auto refused = store->SetDesiredState("a", "paused");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("set desired state of a: CHECK constraint failed"));
}

// The third upsert hits the same (i1, web) key and replaces target_type, target and app_path. The
// list sorts by service name, so api comes before web.
TEST_F(InstancesTest, ServicesUpsertListAndErrors) {
  ASSERT_TRUE(store->UpsertInstance(instance("i1")));
  ASSERT_TRUE(store->UpsertService({"i1", "web", "host_port", "127.0.0.1:8000", ""}));
  ASSERT_TRUE(store->UpsertService({"i1", "api", "docker_dns", "api:9000", "/api"}));
  ASSERT_TRUE(store->UpsertService({"i1", "web", "unix_socket", "/run/web.sock", "/app"}));
  auto list = store->ListInstanceServices();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<InstanceService>{{"i1", "api", "docker_dns", "api:9000", "/api"},
                                                  {"i1", "web", "unix_socket", "/run/web.sock", "/app"}}));
  // Upserting with an empty app path stores NULL.
  ASSERT_TRUE(store->UpsertService({"i1", "web", "unix_socket", "/run/web.sock", ""}));
  EXPECT_THAT(rows("SELECT app_path IS NULL FROM instance_services WHERE service_name = 'web'"),
              ElementsAre("1"));

  struct Row {
    const char* name;
    InstanceService service;
    std::string want;
  };
  // Each failure comes from a different layer: the code's required-field check, the foreign key to
  // instances, and the CHECK on target_type.
  std::vector<Row> table = {
      {"missing target", {"i1", "x", "host_port", "", ""}, "instance_id, service_name, target_type, target required"},
      {"unknown instance", {"ghost", "x", "host_port", "1.2.3.4:1", ""}, "FOREIGN KEY constraint failed"},
      {"unknown target type", {"i1", "x", "tcp", "1.2.3.4:1", ""}, "CHECK constraint failed: target_type IN"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto st = store->UpsertService(row.service);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(row.want));
  }
}

// Deleting i1 clears its services, bindings, locks and instance secrets. template_secrets keeps
// its row, and the domain and instance i2 remain.
TEST_F(InstancesTest, DeletingInstanceCascadesButKeepsTemplateSecrets) {
  ASSERT_TRUE(store->UpsertInstance(instance("i1")));
  ASSERT_TRUE(store->UpsertInstance(instance("i2")));
  ASSERT_TRUE(store->UpsertService({"i1", "web", "host_port", "127.0.0.1:8000", ""}));
  ASSERT_TRUE(store->UpsertDomain("a.localhost", ""));
  ASSERT_TRUE(store->UpsertBinding({"a.localhost", "i1", "web", 0, "", ""}));
  exec("INSERT INTO exclusivity_locks VALUES ('gpu', 'i1', 1);"
       "INSERT INTO instance_secrets VALUES ('i1', 's', 1);"
       "INSERT INTO template_secrets (instance_id, secret_key, secret_val, length, created_at) "
       "VALUES ('i1', 'db', 'v', 8, 1);");
  ASSERT_TRUE(store->DeleteInstance("i1"));
  for (const char* table : {"instance_services", "ingress_bindings", "exclusivity_locks", "instance_secrets"}) {
    SCOPED_TRACE(table);
    EXPECT_THAT(rows(fmt::format("SELECT count(*) FROM {}", table)), ElementsAre("0"));
  }
  EXPECT_THAT(rows("SELECT count(*) FROM template_secrets"), ElementsAre("1"));
  EXPECT_THAT(rows("SELECT id FROM instances"), ElementsAre("i2"));
  EXPECT_THAT(rows("SELECT domain FROM domains"), ElementsAre("a.localhost"));
}

// 4 threads × 25 ids give 100 distinct instances. Each thread mixes writes with full list reads on
// the shared store.
TEST_F(InstancesTest, ConcurrentCallersShareTheOneConnection) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::jthread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = fmt::format("t{}-{}", t, i);
        if (!store->UpsertInstance(instance(id)) || !store->SetObservedState(id, "installed", "") ||
            !store->ListInstances()) {
          ++failures;
        }
      }
    });
  }
  // Clearing the vector destroys each std::jthread, which joins it, so every thread has finished
  // before the counts are checked.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store->ListInstances().value().size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace tessal::store::testing
