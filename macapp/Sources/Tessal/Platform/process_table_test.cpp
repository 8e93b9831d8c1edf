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
  // An id that names no process reads as absent everywhere.
  EXPECT_EQ(table.executablePath(0x3ffffff), std::nullopt);
  EXPECT_EQ(table.processName(0x3ffffff), std::nullopt);
  EXPECT_EQ(table.arguments(0x3ffffff), std::nullopt);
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

}  // namespace
}  // namespace tessal::app
