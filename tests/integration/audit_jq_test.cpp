// Audit lines as an operator's tools see them: jq must parse every line and
// find the members, their order and the params digest we promise.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/audit/writer.h"
#include "agent/internal/credstore/fake_credential_store.h"
#include "agent/internal/store/store.h"
#include "tests/support/program_runner.h"
#include "common/clock.h"

namespace tessal::audit {
namespace {

using tessal::testsupport::runProgram;
using tessal::testsupport::TempDir;
using tessal::testsupport::writeText;

// Each test runs jq over one log that SetUp fills with four entries. Their Append order gives them
// seq 1 to 4, and the tests pick lines by that seq.
class AuditJqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The writer keeps a raw pointer to this store, so the store must outlive it. Member order
    // guarantees that: writer_ is declared after store_, so it is destroyed first.
    auto st = store::Store::Open((dir_.path() / "state.db").string(), credentials_, clock_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    store_ = std::move(*st);
    auto w = Writer::New(store_.get(), logPath(), clock_);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    writer_ = std::move(*w);

    // Target and Result are left unset. The first two tests expect no target member and result
    // "ok" on this line.
    Entry start;
    start.Op = "agent.start";
    start.Actor = "agent";
    start.Params = {{"version", "linux-abc123"}};
    start.ParamsSummary = "version=linux-abc123";

    Entry deny;
    deny.Op = "security.deny";
    deny.Actor = "backend";
    deny.Target = "agent:set_instance";
    deny.Result = std::string(ResultDenied);
    // The preview holds quotes, angle brackets, an ampersand and a three-byte UTF-8 sequence, all
    // of which must come back unchanged. The keys are given as payload_preview then event, but
    // they are read back in ascending order.
    deny.Params = {{"payload_preview", "{\"a\":\"<b>&\"}\xE2\x80\xA6"}, {"event", "agent:set_instance"}};
    deny.ParamsSummary = "inbound desired-state event blocked";

    // No Params are set here, so this line has no params member and its params_hash is the fixed
    // "sha256:empty".
    Entry failed;
    failed.Op = "domain.set_basic_auth";
    failed.Actor = "tessalctl";
    failed.Target = "shop.localhost";
    failed.Result = std::string(ResultError);
    failed.ErrorMessage = "password must be at least 8 characters";

    // The nested object lists B before A, and the array holds an object with a null member. The
    // canonical-form test needs both of these.
    Entry upsert;
    upsert.Op = "instance.upsert";
    upsert.Actor = "tessalctl";
    upsert.Target = "web-1";
    upsert.Params = {{"template_id", "nginx"},
                     {"config", nlohmann::json::parse(R"({"port": 8080, "env": {"B": "2", "A": "1"}})")},
                     {"labels", nlohmann::json::parse(R"(["x", {"k": "v", "j": null}, 1.5])")}};

    // The fake clock is never advanced, so every line carries the same ts that JqReadsTheValues
    // expects.
    for (const Entry& e : {start, deny, failed, upsert}) ASSERT_TRUE(writer_->Append(e).has_value());
  }

  std::string logPath() const { return (dir_.path() / "log" / "audit.log").string(); }

  // jq's output for a filter over the log, one result per line (-c).
  std::string jq(const std::string& filter, const std::vector<std::string>& flags = {"-c"}) {
    // Flags come before the filter and the log path comes last. With the default -c, each result
    // is one compact line.
    std::vector<std::string> argv{"jq"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(filter);
    argv.push_back(logPath());
    auto run = runProgram(argv, dir_.path());
    // EXPECT rather than ASSERT, so a failing jq still returns whatever it printed to the caller.
    EXPECT_EQ(run.status, 0) << "jq " << filter << ": " << run.err;
    return run.out;
  }

  // Members are destroyed in reverse order: writer_, then store_, and the temporary directory
  // last.
  TempDir dir_;
  FakeClock clock_;
  credstore::FakeCredentialStore credentials_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Writer> writer_;
};

// There is one line per entry in Append order. Members with empty values are absent: no target on
// seq 1, no params on seq 3, params_summary only where it was set, and error only on seq 3.
TEST_F(AuditJqTest, JqSeesMembersInOrderWithEmptyOnesLeftOut) {
  EXPECT_EQ(jq("keys_unsorted"),
            R"(["seq","ts","op","actor","result","params","params_hash","params_summary"])"
            "\n"
            R"(["seq","ts","op","actor","target","result","params","params_hash","params_summary"])"
            "\n"
            R"(["seq","ts","op","actor","target","result","params_hash","error"])"
            "\n"
            R"(["seq","ts","op","actor","target","result","params","params_hash"])"
            "\n");
}

TEST_F(AuditJqTest, JqReadsTheValues) {
  // seq < 4 skips the upsert entry. jq yields null for a member the line leaves out.
  EXPECT_EQ(jq("select(.seq < 4) | [.seq, .ts, .op, .actor, .target, .result, .error]"),
            R"([1,1700000000,"agent.start","agent",null,"ok",null])"
            "\n"
            R"([2,1700000000,"security.deny","backend","agent:set_instance","denied",null])"
            "\n"
            R"([3,1700000000,"domain.set_basic_auth","tessalctl","shop.localhost","error",)"
            R"("password must be at least 8 characters"])"
            "\n");
  // Escaped characters come back as written; params keys ascend.
  EXPECT_EQ(jq("select(.seq == 2) | .params | [keys_unsorted, .payload_preview]"),
            "[[\"event\",\"payload_preview\"],\"{\\\"a\\\":\\\"<b>&\\\"}\xE2\x80\xA6\"]\n");
  EXPECT_EQ(jq("select(.seq == 3) | .params_hash"), "\"sha256:empty\"\n");
}

// canon turns each object into a flat array of key, canonical value pairs sorted by key, maps
// arrays element by element, and leaves scalars as they are. For example, {"B":"2","A":"1"}
// becomes ["A","1","B","2"]. -j prints without a trailing newline, so the file holds exactly the
// hashed bytes.
TEST_F(AuditJqTest, ParamsHashMatchesJqCanonicalFormThroughSha256sum) {
  // jq rebuilds the canonical form of the nested params (their text has no
  // characters whose escaping differs between jq and us), sha256sum hashes it.
  const std::string canonical =
      jq("def canon: if type == \"object\" then (to_entries | sort_by(.key) | map(.key, (.value | canon)))"
         " elif type == \"array\" then map(canon) else . end;"
         " select(.seq == 4) | .params | canon | tojson",
         {"-j"});
  EXPECT_EQ(canonical,
            R"(["config",["env",["A","1","B","2"],"port",8080],"labels",["x",["j",null,"k","v"],1.5],)"
            R"("template_id","nginx"])");
  // sha256sum prints 64 hex digits, then the file name, so substr(0, 64) keeps only the digest.
  writeText(dir_.path() / "canonical", canonical);
  auto sum = runProgram({"sha256sum", (dir_.path() / "canonical").string()}, dir_.path());
  ASSERT_EQ(sum.status, 0) << sum.err;
  // -r prints the string without its JSON quotes, leaving just the text and a newline.
  EXPECT_EQ(jq("select(.seq == 4) | .params_hash", {"-r"}), "sha256:" + sum.out.substr(0, 64) + "\n");
}

}  // namespace
}  // namespace tessal::audit
