#include "Platform/process_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

TEST(ProcessTableTest, ReadsThisProcessAndToleratesEndedOnes) {
  auto& table = ProcessTable::system();
  auto pids = table.allPIDs();
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  EXPECT_EQ(table.executablePath(::getpid()), std::filesystem::read_symlink("/proc/self/exe").string());
  auto args = table.arguments(::getpid());
  ASSERT_TRUE(args);
  EXPECT_FALSE(args->empty());
  EXPECT_TRUE(table.processName(::getpid()));
  auto ids = table.userIds(::getpid());
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->real, ::getuid());
  EXPECT_EQ(ids->effective, ::geteuid());
  // An id that names no process reads as absent everywhere.
  EXPECT_EQ(table.executablePath(0x3ffffff), std::nullopt);
  EXPECT_EQ(table.processName(0x3ffffff), std::nullopt);
  EXPECT_EQ(table.arguments(0x3ffffff), std::nullopt);
  EXPECT_FALSE(table.userIds(0x3ffffff));
}

TEST(ProcessTableTest, ReplacedProgramKeepsItsPathAndArgumentsSplitAtZeroBytes) {
  // A fake /proc: the link target of a replaced program carries " (deleted)".
  testsupport::TempDir root;
  auto proc = root.path() / "42";
  std::filesystem::create_directories(proc);
  std::filesystem::create_directories(root.path() / "self");
  std::filesystem::create_symlink("/opt/Tessal.app/Contents/Helpers/TessalVM (deleted)", proc / "exe");
  testsupport::writeText(proc / "comm", "TessalVM\n");
  testsupport::writeText(proc / "cmdline", std::string("TessalVM\0--disk\0/a b/docker-data.img\0", 37));
  ProcessTable table(root.path());
  EXPECT_EQ(table.allPIDs(), std::vector<pid_t>{42});
  EXPECT_EQ(table.executablePath(42), "/opt/Tessal.app/Contents/Helpers/TessalVM");
  EXPECT_EQ(table.processName(42), "TessalVM");
  EXPECT_EQ(table.arguments(42), (std::vector<std::string>{"TessalVM", "--disk", "/a b/docker-data.img"}));
}

// The real and the effective id are told apart (a set-user-id program runs
// as another user than the one who started it); no Uid line, no ids.
TEST(ProcessTableTest, UserIdsAreTheFirstTwoOfTheUidLine) {
  testsupport::TempDir root;
  for (const char* pid : {"7", "8"}) std::filesystem::create_directories(root.path() / pid);
  testsupport::writeText(root.path() / "7/status", "Name:\tx\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n");
  testsupport::writeText(root.path() / "8/status", "Name:\tx\nGid:\t5\t5\t5\t5\n");
  ProcessTable table(root.path());
  auto ids = table.userIds(7);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->real, 1000u);
  EXPECT_EQ(ids->effective, 0u);
  EXPECT_FALSE(table.userIds(8));
}

}  // namespace
}  // namespace tessal::app
