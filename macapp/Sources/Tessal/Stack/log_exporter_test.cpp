/*
 * Tests the log exporter against a fake home, with TMPDIR pointed at a folder under the fake root
 * and a fixed clock, so archive names are known and leftover staging folders show up. Archives are
 * read back with the unzip program, listing names with -Z1 and printing members with -p. The
 * reveal callback only records the paths it is given.
 */
#include "Stack/log_exporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/app/fake_places.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testsupport::runProgram;
using testsupport::writeText;

class LogExporterTest : public ::testing::Test {
 protected:
  // mkdtemp needs the TMPDIR folder to exist already.
  LogExporterTest() { fs::create_directories(temporary); }

  LogExporter exporter() {
    return LogExporter(
        fake.places(), [this](const fs::path& archive) { revealed.push_back(archive); }, [this] { return now; });
  }
  // The names unzip lists, in archive order.
  std::vector<std::string> listed(const fs::path& archive) {
    auto run = runProgram({"unzip", "-Z1", archive.string()}, fake.root());
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> names;
    // Splits the output at each newline; text after the last newline is not collected.
    for (size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1) {
      names.push_back(run.out.substr(at, end - at));
    }
    return names;
  }
  std::string member(const fs::path& archive, const std::string& name) {
    auto run = runProgram({"unzip", "-p", archive.string(), name}, fake.root());
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }
  std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    return found;
  }

  testing::FakePlaces fake;
  fs::path temporary = fake.root() / "tmp";
  // Initialised after temporary, so TMPDIR names that folder for the fixture's whole life.
  testing::ScopedEnv tmpdir{"TMPDIR", temporary.c_str()};
  // A fixed time, so every export in a test produces the same archive name.
  QDateTime now{QDate(2026, 3, 7), QTime(9, 5, 4)};
  std::vector<fs::path> revealed;
};

TEST_F(LogExporterTest, ArchiveHoldsSummaryAndLogsAtItsRoot) {
  const auto app = fake.places().appFolder();
  // A folder whose name ends in .log must be skipped by the regular-file check.
  fs::create_directories(app / "logs" / "old.log");  // a folder, not a log
  // Larger than a read of the archive writer.
  std::string agentLog;
  // Builds an agent log of at least 300 KiB, larger than one read of the archive writer.
  for (int i = 0; agentLog.size() < 300 * 1024; ++i) agentLog += "agent line " + std::to_string(i) + "\n";
  writeText(app / "agent.log", agentLog);
  writeText(app / "vm.log", "vm says\n");
  writeText(fake.places().appLogFile(), "app says\n");
  writeText(app / "app.log.1", "app said before\n");
  writeText(app / "logs" / "dev.log", "dev says\n");
  // notes.txt in logs must not be copied, because only .log files are.
  writeText(app / "logs" / "notes.txt", "not a log\n");
  fs::create_directories(fake.places().agentDataFolder());
  writeText(fake.places().agentDataFolder() / "audit.log", "{\"audit\":1}\n");

  // A non-ASCII summary checks that the text is written byte for byte.
  auto archive = exporter().exportLogs("Version 1.0\nÄrger: keiner\n");
  ASSERT_TRUE(archive);
  // The home had no Desktop folder: the export made it.
  EXPECT_EQ(*archive, fake.places().home() / "Desktop" / "tessal-logs-2026-03-07-090504.zip");
  EXPECT_THAT(listed(*archive),
              UnorderedElementsAre("summary.txt", "app.log", "app.log.1", "agent.log", "vm.log", "agent-audit.log",
                                   "devlog-dev.log"));
  EXPECT_EQ(member(*archive, "app.log"), "app says\n");
  EXPECT_EQ(member(*archive, "app.log.1"), "app said before\n");
  EXPECT_EQ(member(*archive, "summary.txt"), "Version 1.0\nÄrger: keiner\n");
  EXPECT_EQ(member(*archive, "agent-audit.log"), "{\"audit\":1}\n");
  EXPECT_EQ(member(*archive, "devlog-dev.log"), "dev says\n");
  EXPECT_EQ(member(*archive, "agent.log"), agentLog);
  EXPECT_THAT(revealed, ElementsAre(*archive));
  // The staging folder is removed after zipping, leaving TMPDIR empty.
  EXPECT_THAT(entries(temporary), IsEmpty()) << "the staging folder stays behind";
}

TEST_F(LogExporterTest, SecondExportInTheSameSecondReplacesTheFirst) {
  auto first = exporter().exportLogs("first");
  auto second = exporter().exportLogs("second");
  ASSERT_TRUE(first);
  // Same clock, same name: the second export replaces the first archive.
  ASSERT_EQ(second, first);
  EXPECT_THAT(entries(fake.places().desktopFolder()), ElementsAre(*first));
  // Without any log: the summary alone.
  EXPECT_THAT(listed(*second), ElementsAre("summary.txt"));
  EXPECT_EQ(member(*second, "summary.txt"), "second");
  EXPECT_THAT(entries(temporary), IsEmpty());
}

TEST_F(LogExporterTest, NoArchiveWhenNothingCanBeStagedOrWritten) {
  {
    // A TMPDIR that does not exist makes mkdtemp fail, so there is no staging folder and no
    // archive.
    testing::ScopedEnv missing("TMPDIR", (fake.root() / "no-such-folder").c_str());
    EXPECT_EQ(exporter().exportLogs("x"), std::nullopt);
  }
  // A folder in the archive's place cannot be replaced by a file.
  fs::create_directories(fake.places().desktopFolder() / "tessal-logs-2026-03-07-090504.zip" / "keep");
  EXPECT_EQ(exporter().exportLogs("x"), std::nullopt);
  EXPECT_THAT(revealed, IsEmpty());
  // Even a failed zip leaves no staging folder behind, and nothing is revealed.
  EXPECT_THAT(entries(temporary), IsEmpty());
}

}  // namespace
}  // namespace tessal::app
