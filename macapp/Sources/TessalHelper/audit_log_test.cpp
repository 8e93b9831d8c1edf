/*
 * Checks that records append as separate JSON lines under a freshly created folder, with escaped
 * newlines and a whole-second timestamp, and that a symlink at the log path is left untouched.
 */
#include "macapp/Sources/TessalHelper/audit_log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/program_runner.h"

namespace tessal::helper {
namespace {

namespace tt = testsupport;

TEST(AuditLog, AppendsOneLinePerRecordCreatingTheFolder) {
  tt::TempDir dir;
  AuditLog audit((dir.path() / "log/tessal/helper-audit.log").string());
  nlohmann::ordered_json first;
  first["event"] = "start";
  first["pid"] = 42;
  // The trailing 999 ms must vanish from "ts", which is compared as whole seconds below.
  audit.record(first, std::chrono::system_clock::time_point(std::chrono::milliseconds(1777887000999)));
  nlohmann::ordered_json second;
  second["event"] = "ok";
  second["method"] = "line\nbreak";
  audit.record(second);

  std::string text = tt::readText(audit.path());
  auto firstEnd = text.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  auto line = nlohmann::json::parse(text.substr(0, firstEnd));
  EXPECT_EQ(line["event"], "start");
  EXPECT_EQ(line["pid"], 42);
  EXPECT_EQ(line["ts"], "2026-05-04T09:30:00Z");
  auto rest = text.substr(firstEnd + 1);
  // Exactly one newline in the rest shows the "\n" inside the method was escaped, not written raw.
  ASSERT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1);
  EXPECT_EQ(nlohmann::json::parse(rest)["method"], "line\nbreak");
}

TEST(AuditLog, DoesNotFollowASymlink) {
  tt::TempDir dir;
  auto target = dir.path() / "victim";
  tt::writeText(target, "keep\n");
  std::filesystem::create_symlink(target, dir.path() / "audit.log");
  AuditLog((dir.path() / "audit.log").string()).record({{"event", "start"}});
  // O_NOFOLLOW makes open fail on the link, so the target keeps its text.
  EXPECT_EQ(tt::readText(target), "keep\n");
}

}  // namespace
}  // namespace tessal::helper
