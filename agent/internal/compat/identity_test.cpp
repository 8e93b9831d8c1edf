/*
 * Tests the identity readings on fixed texts, then runs Detect on this machine and compares it
 * with what uname, the shell, awk and stat report from the same sources. The text tests are tables
 * whose rows each name their case, covering edge cases such as trailing NULs, unbalanced quotes,
 * overlong lines and unparseable numbers. The Detect test uses a temporary directory as the data
 * root so that the disk reading has a real file system to measure.
 */
#include "agent/internal/compat/identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/program_runner.h"
#include "common/json.h"
#include "common/trim_space.h"

namespace tessal::compat {
namespace {

using tessal::testsupport::runProgram;
using tessal::testsupport::TempDir;

TEST(DeviceFromModel, RaspberryPiGenerationsElseGeneric) {
  struct Row {
    const char* name;
    std::string model;
    const char* want;
  };
  // The Pi 5 row is built with length 31 so that it keeps its trailing NUL, where a plain literal
  // would stop. Only the phrases "Raspberry Pi 5" and "Raspberry Pi 4" count, so a Compute Module
  // 4 and a Pi 3 are generic.
  const Row rows[] = {
      {"pi 5 with trailing NUL", std::string("Raspberry Pi 5 Model B Rev 1.0\0", 31), "raspberry-pi-5"},
      {"pi 4", "Raspberry Pi 4 Model B Rev 1.4\n", "raspberry-pi-4"},
      {"compute module 4", "Raspberry Pi Compute Module 4 Rev 1.0", "generic-arm64"},
      {"pi 3", "Raspberry Pi 3 Model B Plus Rev 1.3", "generic-arm64"},
      {"other board", "Pine64 RockPro64", "generic-arm64"},
      {"missing file", "", "generic-arm64"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(deviceFromModel(row.model, "arm64"), row.want);
  }
  // The architecture argument is copied into the generic name as given.
  EXPECT_EQ(deviceFromModel("", "amd64"), "generic-amd64");
}

TEST(EngineArch, UnameMachineInTheEnginesNames) {
  struct Row {
    const char* machine;
    const char* want;
  };
  // Machines with no mapping come back unchanged, including the empty text and ia64, which has the
  // length and first letter of i?86 but not its "86".
  const Row rows[] = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"}, {"arm64", "arm64"},     {"armv7l", "arm"},
      {"armv6l", "arm"},   {"i686", "386"},      {"i386", "386"},        {"ppc64le", "ppc64le"},
      {"s390x", "s390x"},  {"riscv64", "riscv64"}, {"", ""},             {"ia64", "ia64"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.machine);
    EXPECT_EQ(engineArch(row.machine), row.want);
  }
}

TEST(ParseOSRelease, IdAndVersion) {
  struct Row {
    const char* name;
    std::string text;
    const char* id;
    const char* version;
  };
  // Notable rows: lowercase "id", a leading space and VERSION_ID_LIKE all fail the exact key test,
  // and single quotes are kept. In the 70000-character row, the long line stops the reading before
  // "ID=second".
  const Row rows[] = {
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=\"debian\"\nVERSION_ID=12\n", "debian", "12"},
      {"later line overrides", "ID=a\nID=b\nVERSION_ID=\"1\"\nVERSION_ID=\"2\"", "b", "2"},
      {"all surrounding quotes", "ID=\"\"ubuntu\"\"\nVERSION_ID=\"24.04\r\n", "ubuntu", "24.04"},
      {"value keeps inner equals", "ID=a=b\n", "a=b", ""},
      {"keys match exactly", "id=x\n ID=y\nVERSION_ID_LIKE=z\n", "", ""},
      {"single quotes stay", "ID='arch'\n", "'arch'", ""},
      {"line over 64 KiB ends the reading", "ID=first\nX=" + std::string(70000, 'x') + "\nID=second\n", "first", ""},
      {"empty", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto rel = parseOSRelease(row.text);
    EXPECT_EQ(rel.id, row.id);
    EXPECT_EQ(rel.versionID, row.version);
  }
}

TEST(RamTotalMB, MemTotalInWholeMiB) {
  struct Row {
    const char* name;
    const char* text;
    int64_t want;
  };
  // 8000000 / 1024 = 7812.5 rounds down to 7812. The "not a number" row expects 0 even though a
  // valid MemTotal line follows.
  const Row rows[] = {
      {"8 GB board", "MemTotal:        8000000 kB\nMemFree: 100 kB\n", 7812},
      {"below one MiB", "MemTotal: 1023 kB\n", 0},
      {"not a number", "MemTotal: many kB\nMemTotal: 4096 kB\n", 0},
      {"no such line", "MemFree: 100 kB\n", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ramTotalMB(row.text), row.want);
  }
}

TEST(IdentityJSON, MembersInTheirFixedOrder) {
  // The initializers follow the struct's member order: device, architecture, OS id, OS version,
  // RAM, disk.
  Identity id{"raspberry-pi-5", "linux/arm64", "debian", "12", 7812, 1024};
  EXPECT_EQ(json::encode(toJSON(id)),
            R"({"device":"raspberry-pi-5","architecture":"linux/arm64","os_id":"debian","os_version":"12",)"
            R"("ram_total_mb":7812,"disk_free_mb":1024})");
}

// Detect on this machine, checked against the shell and coreutils reading
// the same sources.
TEST(Detect, ReadsThisMachine) {
  TempDir dir;
  Identity id = Detect(dir.path().string());
  auto machine = runProgram({"uname", "-m"}, dir.path());
  ASSERT_EQ(machine.status, 0) << machine.err;
  // The newline uname prints is trimmed, then the text is mapped the way HostArch maps it.
  const std::string arch = engineArch(trimSpace(machine.out));
  EXPECT_EQ(HostArch(), arch);
  EXPECT_EQ(id.Architecture, "linux/" + arch);
  // Without a device-tree model the device must be generic; with one it is not checked, since the
  // board may be anything.
  if (!std::filesystem::exists("/proc/device-tree/model")) EXPECT_EQ(id.Device, "generic-" + arch);

  // Sourcing os-release lets the shell do the unquoting; printf puts a newline between ID and
  // VERSION_ID and none after, matching the expected text.
  auto rel = runProgram({"sh", "-c", ". /etc/os-release; printf '%s\\n%s' \"$ID\" \"$VERSION_ID\""}, dir.path());
  ASSERT_EQ(rel.status, 0) << rel.err;
  EXPECT_FALSE(id.OSID.empty());
  EXPECT_EQ(id.OSID + "\n" + id.OSVersion, rel.out);

  // awk's int($2 / 1024) rounds down like ramTotalMB, and print appends the newline that is added
  // to the expected text.
  auto mem = runProgram({"awk", "/^MemTotal:/ { print int($2 / 1024); exit }", "/proc/meminfo"}, dir.path());
  ASSERT_EQ(mem.status, 0) << mem.err;
  EXPECT_GT(id.RAMTotalMB, 0);
  EXPECT_EQ(std::to_string(id.RAMTotalMB) + "\n", mem.out);

  // %a is the block count free to unprivileged users and %S the block size it is counted in; their
  // product shifted by 20 is Detect's formula.
  auto df = runProgram({"stat", "-f", "-c", "%a %S", dir.path().string()}, dir.path());
  ASSERT_EQ(df.status, 0) << df.err;
  uint64_t avail = 0, bsize = 0;
  ASSERT_EQ(std::sscanf(df.out.c_str(), "%lu %lu", &avail, &bsize), 2);
  // The free space moves between the two readings while other programs write
  // (a build beside the tests moves it by hundreds of MiB); a unit mistake
  // would still be off by far more.
  EXPECT_NEAR(static_cast<double>(id.DiskFreeMB), static_cast<double>((avail * bsize) >> 20), 1024);

  // An empty data root skips the file system reading and a missing directory fails it; both give
  // 0.
  EXPECT_EQ(Detect("").DiskFreeMB, 0);
  EXPECT_EQ(Detect((dir.path() / "missing").string()).DiskFreeMB, 0);
}

}  // namespace
}  // namespace tessal::compat
