/*
 * Drives the denied-caller audit with fixed steady-clock times and compares the exact records
 * written, dropping "ts", which comes from the system clock.
 */
#include "macapp/Sources/TessalHelper/denied_caller_audit.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/lines.h"
#include "tests/support/program_runner.h"

namespace tessal::helper {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(DeniedCallerAudit, AtMostOneRecordAMinutePerUidCarryingTheCount) {
  testsupport::TempDir dir;
  AuditLog audit((dir.path() / "audit.log").string());
  DeniedCallerAudit denials(audit);
  const std::chrono::steady_clock::time_point t0{};
  const helperkit::PeerInfo mallory{10, 1001}, eve{20, 1002};

  denials.record(mallory, t0);  // written at once
  // These 63 refusals at 0.5 s steps end at 31.5 s, still within mallory's minute, so none is
  // written.
  for (int i = 1; i <= 63; ++i) denials.record(mallory, t0 + i * 500ms);
  denials.record(eve, t0 + 30s);  // another uid has a minute of its own
  // At 59 s the minute is not over, so this 64th unwritten refusal is only counted.
  denials.record(mallory, t0 + 59s);
  denials.record(mallory, t0 + 60s);  // the minute is over: the 64 since, and this one
  // One second after the 60 s record, so it is only counted and never reaches the file.
  denials.record(mallory, t0 + 61s);
  // No credentials gives a default PeerInfo with a new uid key, so it is written at once with
  // count 1.
  denials.record(std::nullopt, t0 + 61s);

  auto record = [](int pid, uint32_t uid, int count) {
    return json{{"event", "denied"}, {"pid", pid}, {"uid", uid}, {"reason", "untrusted caller"}, {"count", count}};
  };
  const std::vector<json> want = {record(10, 1001, 1), record(20, 1002, 1), record(10, 1001, 65),
                                  record(-1, 4294967295u, 1)};
  std::vector<json> got;
  std::string text = testsupport::readText(audit.path());
  Lines lines(text);
  for (std::string_view line; lines.next(line);) {
    json r = json::parse(line);
    EXPECT_TRUE(r["ts"].is_string());
    r.erase("ts");
    got.push_back(r);
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tessal::helper
