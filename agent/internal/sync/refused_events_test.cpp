/*
 * Checks that each refused desired-state event changes nothing and gets no answer, and that it
 * leaves one audit entry and one warning whose payload preview masks secrets.
 */
#include <gtest/gtest.h>

#include "agent/internal/sync/sync_test_fixture.h"

namespace tessal::sync {
namespace {

using namespace testing;

class RefusedEventTest : public SyncerTest {
 protected:
  // Handlers are registered only after the base fixture set up without a fatal failure.
  void SetUp() override {
    SyncerTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    registerHandlers();
  }
};

TEST_F(RefusedEventTest, EachEventChangesNothingAndIsAudited) {
  // Secrets sit both in a nested object and inside an array element, so masking is checked at
  // depth.
  const std::string payload =
      R"({"instance_id":"i1","domain":"a.localhost","config":{"ADMIN_PASSWORD":"hunter22","list":[{"api_key":"k"}]}})";
  for (std::string_view event : kRefusedEvents) {
    SCOPED_TRACE(event);
    link.clearSent();
    ASSERT_TRUE(link.deliver(std::string(event), {payload, "{}"}));
    EXPECT_TRUE(link.sentEvents().empty()) << "refused events are not answered";
    auto entry = auditLines().back();
    EXPECT_EQ(entry["op"], "security.deny");
    EXPECT_EQ(entry["actor"], "backend");
    EXPECT_EQ(entry["target"], event);
    EXPECT_EQ(entry["result"], "denied");
    EXPECT_EQ(entry["params_summary"], "inbound desired-state event blocked");
    EXPECT_EQ(entry["params"]["event"], event);
    const std::string preview = entry["params"]["payload_preview"];
    // The expected preview lists members in byte order and escapes the angle brackets of
    // "<redacted>".
    EXPECT_EQ(preview,
              R"({"config":{"ADMIN_PASSWORD":"\u003credacted\u003e","list":[{"api_key":"\u003credacted\u003e"}]},)"
              R"("domain":"a.localhost","instance_id":"i1"})");
  }
  // Exactly one audit line per refused event, so none writes more than one.
  EXPECT_EQ(auditLines().size(), std::size(kRefusedEvents));
  EXPECT_EQ(rec.triggers(), 0);
  EXPECT_TRUE(db->ListInstances()->empty());
  EXPECT_TRUE(db->ListDomains()->empty());
  auto warnings = log->withMessage("security: denied inbound desired-state event");
  ASSERT_EQ(warnings.size(), std::size(kRefusedEvents));
  // The secret value must appear nowhere in the log, not even in the warning's payload.
  EXPECT_EQ(log->all().find("hunter22"), std::string::npos);
}

// With no arguments the event is still audited, only with an empty preview.
TEST_F(RefusedEventTest, WithoutArgumentsThePreviewIsEmpty) {
  ASSERT_TRUE(link.deliver("agent:delete_domain", {}));
  auto entry = auditLines().back();
  EXPECT_EQ(entry["params"]["payload_preview"], "");
}

}  // namespace
}  // namespace tessal::sync
