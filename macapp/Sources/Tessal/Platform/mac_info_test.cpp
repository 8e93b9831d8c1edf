/*
 * Checks MacInfo::current and its helpers first against facts planted under a temporary root, then
 * against the running machine. FixedFacts gives each test a fresh TempDir as the sources' root,
 * plus callbacks with set answers. Its file() writes one file under that root, creating the
 * directories, so a test plants only the files its case needs. The tests cover parsed files, the
 * defaults when the root is empty, and processor naming row by row. The last test compares the
 * live system with lscpu, uname and df, so it needs those programs.
 */
#include "Platform/mac_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

class FixedFacts {
 public:
  // No files exist until file() is called, so a bare FixedFacts exercises every file default while
  // the callbacks still answer.
  FixedFacts() {
    sources.root = dir.path();
    sources.hostName = [] { return std::optional<std::string>("studio.local"); };
    sources.machine = [] { return std::optional<std::string>("aarch64"); };
    // Exactly 16 × 2^30 bytes, so physicalMemoryGB comes out 16.0.
    sources.memoryBytes = [] { return std::optional<uint64_t>(17179869184ULL); };
    sources.onlineProcessors = [] { return 12; };
    // Decimal byte counts, so the disk figures come out 500.0 total and 123.4 free.
    sources.rootVolume = [] { return std::optional<std::pair<uint64_t, uint64_t>>({500000000000ULL, 123400000000ULL}); };
  }
  void file(const char* relative, const std::string& text) {
    fs::create_directories((dir.path() / relative).parent_path());
    testsupport::writeText(dir.path() / relative, text);
  }

  testsupport::TempDir dir;
  MacFactSources sources;
};

TEST(MacInfoTest, FactsFromFixedFiles) {
  FixedFacts f;
  // The double-quoted value holds backslash-escaped quotes, which keyValue must return without
  // their backslashes.
  f.file("etc/machine-info", "PRETTY_HOSTNAME=\"Ada's \\\"Studio\\\"\"\n");
  f.file("etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
  f.file("sys/class/dmi/id/product_name", "ThinkPad X1\n");
  f.file("sys/class/dmi/id/product_uuid", "4c4c4544-0000-1010-8000-b4c04f4e3132\n");
  f.file("sys/class/dmi/id/chassis_type", "10\n");
  // Two sockets of two cores with hyper-threads: four physical cores.
  std::string cpuinfo;
  // Eight processor blocks, each ended by a blank line, over four distinct (physical id, core id)
  // pairs. The count must be 4, not 8 and not the callback's 12.
  for (int p = 0; p < 2; ++p) {
    for (int c = 0; c < 2; ++c) {
      for (int t = 0; t < 2; ++t) {
        cpuinfo += "processor\t: 0\nmodel name\t: Example CPU @ 3.0GHz\nphysical id\t: " + std::to_string(p) +
                   "\ncore id\t\t: " + std::to_string(c) + "\n\n";
      }
    }
  }
  f.file("proc/cpuinfo", cpuinfo);

  auto info = MacInfo::current(f.sources);
  EXPECT_EQ(info.hostName, "Ada's \"Studio\"");
  EXPECT_EQ(info.model, "ThinkPad X1");
  EXPECT_EQ(info.chip, "Example CPU @ 3.0GHz");
  EXPECT_EQ(info.cpuCores, 4);
  EXPECT_EQ(info.osVersion, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info.osMajorVersion, 12);
  EXPECT_EQ(info.osId, "debian");
  EXPECT_EQ(info.osName, "Debian GNU/Linux");
  EXPECT_EQ(info.chassisType, 10);
  EXPECT_EQ(info.architecture, "arm64");
  EXPECT_DOUBLE_EQ(info.physicalMemoryGB, 16.0);
  EXPECT_DOUBLE_EQ(info.diskTotalGB, 500.0);
  EXPECT_DOUBLE_EQ(info.diskFreeGB, 123.4);
  EXPECT_EQ(MacInfo::hardwareUUID(f.sources), "4c4c4544-0000-1010-8000-b4c04f4e3132");
  EXPECT_EQ(MacInfo::sysctlString("hw.model", f.sources), "ThinkPad X1");
  EXPECT_EQ(MacInfo::sysctlString("hw.nothing", f.sources), std::nullopt);
}

TEST(MacInfoTest, DefaultsWhenNothingCanBeRead) {
  FixedFacts f;
  // Only the machine and the root volume are removed; memory and the online-processor count still
  // answer.
  f.sources.machine = [] { return std::optional<std::string>(); };
  f.sources.rootVolume = [] { return std::optional<std::pair<uint64_t, uint64_t>>(); };
  auto info = MacInfo::current(f.sources);
  EXPECT_EQ(info.hostName, "studio");  // no PRETTY_HOSTNAME: the host name without ".local"
  EXPECT_EQ(info.model, "Unknown computer");
  EXPECT_EQ(info.chip, "Unknown");
  EXPECT_EQ(info.cpuCores, 12);  // the online processors
  // Here arm64 is the default for a missing machine name, not the mapping of aarch64.
  EXPECT_EQ(info.architecture, "arm64");
  EXPECT_EQ(info.diskTotalGB, 0);
  EXPECT_EQ(info.osMajorVersion, 0);
  EXPECT_EQ(info.chassisType, std::nullopt);
  EXPECT_EQ(MacInfo::hardwareUUID(f.sources), "");
  EXPECT_EQ(MacInfo::sysctlString("hw.model", f.sources), std::nullopt);

  f.sources.hostName = [] { return std::optional<std::string>(); };
  EXPECT_EQ(MacInfo::computerName(f.sources), "Mac");
  // cpuinfo without core ids (some ARM kernels): the online processors.
  f.file("proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\n");
  EXPECT_EQ(MacInfo::current(f.sources).cpuCores, 12);
}

// Arm kernels name no model: the processor is named by its designer.
TEST(MacInfoTest, ArmProcessorsAreNamedByTheirDesigner) {
  // Covers processorName's branches: a known and an unknown implementer code, a Hardware line, and
  // a model name that wins over an implementer.
  const struct {
    const char* cpuinfo;
    const char* want;
  } rows[] = {
      {"processor\t: 0\nCPU implementer\t: 0x41\nCPU part\t: 0xd0c\n", "Arm processor"},
      {"processor\t: 0\nCPU implementer\t: 0x61\n", "Apple processor"},
      {"processor\t: 0\nCPU implementer\t: 0x99\n", "Arm processor (implementer 0x99)"},
      {"Processor\t: ARMv7\nHardware\t: BCM2835\n", "BCM2835"},
      {"processor\t: 0\nmodel name\t: Example CPU\nCPU implementer\t: 0x41\n", "Example CPU"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cpuinfo);
    // Each row gets a fresh FixedFacts, so one row's cpuinfo cannot carry into the next.
    FixedFacts f;
    f.file("proc/cpuinfo", row.cpuinfo);
    EXPECT_EQ(MacInfo::current(f.sources).chip, row.want);
  }
}

TEST(MacInfoTest, ThisMachine) {
  testsupport::TempDir scratch;
  auto info = MacInfo::current();
  auto lscpu = testsupport::runProgram({"lscpu", "-p=CORE,SOCKET"}, scratch.path());
  ASSERT_EQ(lscpu.status, 0);
  std::set<std::string> pairs;
  std::istringstream lines(lscpu.out);
  for (std::string line; std::getline(lines, line);) {
    // lscpu -p prints '#' comment lines, then one "core,socket" line per logical CPU. The set
    // keeps the distinct pairs, the figure physicalCores takes from cpuinfo.
    if (!line.empty() && line[0] != '#') pairs.insert(line);
  }
  EXPECT_EQ(info.cpuCores, static_cast<int>(pairs.size()));

  auto uname = testsupport::runProgram({"uname", "-m"}, scratch.path());
  std::string machine = uname.out.substr(0, uname.out.find('\n'));
  // Repeats engineArchitecture's mapping for the real uname output.
  EXPECT_EQ(info.architecture, machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine);

  auto df = testsupport::runProgram({"df", "-B1", "--output=size,avail", "/"}, scratch.path());
  ASSERT_EQ(df.status, 0);
  // Skips df's header line; -B1 makes both columns plain byte counts.
  std::istringstream table(df.out.substr(df.out.find('\n') + 1));
  double size = 0, avail = 0;
  table >> size >> avail;
  EXPECT_DOUBLE_EQ(info.diskTotalGB, size / 1e9);
  // Free space is compared only within 1 GB, since it can change between MacInfo's read and df's.
  EXPECT_NEAR(info.diskFreeGB, avail / 1e9, 1.0);
  EXPECT_GT(info.physicalMemoryGB, 0);
}

}  // namespace
}  // namespace tessal::app
