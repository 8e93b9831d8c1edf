/*
 * Tests nonce tracking, system settings, agent metadata and the audit index through the
 * OpenedStoreTest fixture and its hand-advanced clock. Nonces are checked across the 24-hour
 * window. Settings and meta values start from what the fixture's store already holds. Audit rows
 * are checked for defaults, tail order and limits, per-action counters, sequence numbers that keep
 * counting after rows are deleted, and errors for a null store or a dropped table.
 */
#include <gtest/gtest.h>

#include "agent/internal/store/audit_index.h"
#include "agent/internal/store/store_test_fixture.h"

namespace tessal::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using std::chrono::hours;
using std::chrono::seconds;

using MetaTest = OpenedStoreTest;

TEST_F(MetaTest, NonceIsNewOnceWithinADay) {
  const Time t0 = clock.now();
  EXPECT_TRUE(store->CheckAndMarkNonce("n1", t0).value());
  EXPECT_FALSE(store->CheckAndMarkNonce("n1", t0 + hours(23)).value());
  EXPECT_TRUE(store->CheckAndMarkNonce("n2", t0 + hours(23)).value());
  // A later call prunes what was first seen more than 24 hours before it.
  EXPECT_TRUE(store->CheckAndMarkNonce("n3", t0 + hours(24) + seconds(1)).value());
  // n1, first seen at t0, is more than 24 hours old and was pruned, so it counts as new again.
  EXPECT_TRUE(store->CheckAndMarkNonce("n1", t0 + hours(24) + seconds(1)).value());
  // n2 was first seen at t0+23h, only 1h1s before this call, so it survives the prune and is still
  // a repeat.
  EXPECT_FALSE(store->CheckAndMarkNonce("n2", t0 + hours(24) + seconds(1)).value());
  EXPECT_THAT(rows("SELECT nonce FROM signed_mutation_nonces ORDER BY nonce"), ElementsAre("n1", "n2", "n3"));
  // An empty nonce is refused outright rather than recorded.
  EXPECT_EQ(store->CheckAndMarkNonce("", t0).error().message(), "empty nonce");
}

// The trigger makes every prune fail. Marking must still report new nonces, including one 48 hours
// later when a prune is due.
TEST_F(MetaTest, NoncePruneFailureDoesNotRefuse) {
  exec("CREATE TRIGGER no_prune BEFORE DELETE ON signed_mutation_nonces BEGIN SELECT RAISE(ABORT, 'nope'); END;");
  EXPECT_TRUE(store->CheckAndMarkNonce("n1", clock.now()).value());
  EXPECT_TRUE(store->CheckAndMarkNonce("n2", clock.now() + hours(48)).value());
}

// The freshly opened store already holds power_mode=false and security_mode=v1. Any key can be
// set.
TEST_F(MetaTest, SettingsAreSeededAndReplaced) {
  EXPECT_EQ(store->AllSystemSettings().value(),
            (std::map<std::string, std::string>{{"power_mode", "false"}, {"security_mode", "v1"}}));
  clock.advance(seconds(30));
  ASSERT_TRUE(store->SetSystemSetting("power_mode", "true"));
  ASSERT_TRUE(store->SetSystemSetting("anything", "goes"));
  EXPECT_EQ(store->AllSystemSettings().value(),
            (std::map<std::string, std::string>{
                {"anything", "goes"}, {"power_mode", "true"}, {"security_mode", "v1"}}));
  EXPECT_THAT(rows("SELECT updated_at FROM system_settings WHERE key = 'power_mode'"),
              ElementsAre(std::to_string(unixSeconds(clock.now()))));
}

// device_jwt and enc_x25519_priv_b64 are sealed at rest, while bootstrap_state is stored in plain
// text. schema_version "3" is already present in a fresh store.
TEST_F(MetaTest, MetaRoundTripsAndSealsOnlySecretKeys) {
  auto missing = store->GetMeta("device_jwt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotFound));
  EXPECT_EQ(store->GetMeta("schema_version").value(), "3");

  ASSERT_TRUE(store->SetMeta("device_jwt", "eyJhbGciOi.token.sig"));
  ASSERT_TRUE(store->SetMeta("enc_x25519_priv_b64", "cHJpdmF0ZS1rZXktYnl0ZXM="));
  ASSERT_TRUE(store->SetMeta("bootstrap_state", "ok"));
  EXPECT_EQ(store->GetMeta("device_jwt").value(), "eyJhbGciOi.token.sig");
  EXPECT_EQ(store->GetMeta("enc_x25519_priv_b64").value(), "cHJpdmF0ZS1rZXktYnl0ZXM=");
  EXPECT_THAT(rows("SELECT value FROM agent_meta WHERE key = 'bootstrap_state'"), ElementsAre("ok"));
  for (const char* key : {"device_jwt", "enc_x25519_priv_b64"}) {
    SCOPED_TRACE(key);
    auto stored = rows(fmt::format("SELECT value FROM agent_meta WHERE key = '{}'", key)).at(0);
    EXPECT_THAT(stored, StartsWith("tessal-sealed:v1:"));
    EXPECT_THAT(stored, Not(HasSubstr("token")));
  }
  // A token stored before sealing existed still reads.
  exec("UPDATE agent_meta SET value = 'legacy.jwt' WHERE key = 'device_jwt'");
  EXPECT_EQ(store->GetMeta("device_jwt").value(), "legacy.jwt");
}

TEST_F(MetaTest, AuditInsertDefaultsTailAndCounters) {
  // Zero ts becomes the clock's now, an empty result becomes "ok", and empty target, params and
  // error are stored as NULL. That gives the "ts|1|ok|1|1" row.
  auto seq = InsertAudit(store.get(), {0, 0, "instance.install", "tessalctl", "", "", "h1", "", ""});
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_THAT(rows("SELECT ts, target IS NULL, result, params_summary IS NULL, error_message IS NULL "
                   "FROM audit_log_index"),
              ElementsAre(fmt::format("{}|1|ok|1|1", unixSeconds(clock.now()))));
  // i runs over 0..58 with ts = 1000 + i. The 29 odd values become a.op and the 30 even values
  // become b.op.
  for (int i = 0; i < 59; ++i) {
    ASSERT_TRUE(InsertAudit(store.get(), {0, 1000 + i, i % 2 ? "a.op" : "b.op", "agent", "t", "denied", "h",
                                          "s", "e"}));
  }
  // A limit of 0 returns 50 rows, newest first: seq+59 down to seq+10.
  auto tail = TailAudit(store.get(), 0);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 50u);
  EXPECT_EQ(tail->front().Seq, *seq + 59);
  EXPECT_EQ(tail->back().Seq, *seq + 10);
  // The newest row has i = 58, which gives ts 1058 and the even-value action b.op.
  EXPECT_EQ(tail->front(), (AuditRow{*seq + 59, 1058, "b.op", "agent", "t", "denied", "h", "s", "e"}));
  // With a limit of 100, all 60 rows fit, so the last one is the first insert, carrying its
  // defaulted values.
  auto first = TailAudit(store.get(), 100).value().back();
  EXPECT_EQ(first, (AuditRow{*seq, unixSeconds(clock.now()), "instance.install", "tessalctl", "", "ok", "h1", "", ""}));

  EXPECT_EQ(AuditCounters(store.get()).value(),
            (std::map<std::string, int64_t>{{"a.op", 29}, {"b.op", 30}, {"instance.install", 1}}));

  // Sequence numbers are never reused.
  exec("DELETE FROM audit_log_index");
  // Even after every row is deleted, the next sequence number is seq+60, one past the highest ever
  // issued.
  EXPECT_EQ(InsertAudit(store.get(), {0, 0, "x", "agent", "", "", "h", "", ""}).value(), *seq + 60);
}

// Each audit helper names a null store as "store: nil receiver". With the table dropped, each one
// prefixes the engine's error with its own operation name.
TEST_F(MetaTest, AuditErrors) {
  EXPECT_EQ(InsertAudit(nullptr, {}).error().message(), "store: nil receiver");
  EXPECT_EQ(TailAudit(nullptr, 1).error().message(), "store: nil receiver");
  EXPECT_EQ(AuditCounters(nullptr).error().message(), "store: nil receiver");
  exec("DROP TABLE audit_log_index");
  EXPECT_THAT(InsertAudit(store.get(), {}).error().message(), StartsWith("insert audit: no such table"));
  EXPECT_THAT(TailAudit(store.get(), 1).error().message(), StartsWith("tail audit: no such table"));
  EXPECT_THAT(AuditCounters(store.get()).error().message(), StartsWith("audit counters: no such table"));
}

}  // namespace
}  // namespace tessal::store::testing
