#include "agent/internal/telemetry/collector.h"

#include <gtest/gtest.h>

#include <deque>

#include "common/json.h"

namespace tessal::telemetry {
namespace {

// A machine whose readings the test sets; a failed reading is an empty slot.
class FakeHostStats final : public HostStats {
 public:
  // Each cpuTicks() call pops one slot. An empty slot or an empty queue is a failed read, so
  // {std::nullopt} makes CPU fail at once, with no 200 ms wait.
  std::deque<std::optional<CPUTicks>> ticks;  // one per cpuTicks() call
  std::optional<uint64_t> physical = 8'000'000'000;
  std::optional<uint64_t> used = 2'000'000'000;
  std::optional<FileSystemStats> root = FileSystemStats{1000, 250, 4096};
  std::vector<NetInterface> ifaces;
  std::string outbound;
  std::string probeSeen;
  int tickReads = 0;

  Result<CPUTicks> cpuTicks() override {
    ++tickReads;
    if (ticks.empty() || !ticks.front()) {
      if (!ticks.empty()) ticks.pop_front();
      return fail("open /proc/stat: permission denied");
    }
    auto t = *ticks.front();
    ticks.pop_front();
    return t;
  }
  Result<uint64_t> physicalMemory() override { return physical ? Result<uint64_t>(*physical) : fail("sysconf"); }
  Result<uint64_t> memoryUsed() override { return used ? Result<uint64_t>(*used) : fail("meminfo"); }
  Result<FileSystemStats> fileSystem(const std::string& path) override {
    if (path != "/" || !root) return fail("statfs " + path + ": no such file or directory");
    return *root;
  }
  std::vector<NetInterface> interfaces() override { return ifaces; }
  std::string outboundIP(const std::string& probe) override {
    probeSeen = probe;
    return outbound;
  }
};

class CollectorTest : public ::testing::Test {
 protected:
  std::unique_ptr<Collector> collector(std::vector<std::string> services = {}) {
    return NewCollector(host, clock, {std::move(services), "192.0.2.1"},
                        [](const std::string&, std::stop_token) -> Result<std::string> { return "203.0.113.7\n"; });
  }
  Sample collect(Collector& c) {
    auto s = c.Collect();
    EXPECT_TRUE(s.has_value());
    // On a failed Collect, the test records the failure and carries on with an empty Sample.
    return s ? *s : Sample{};
  }

  FakeHostStats host;
  SystemClock clock;  // the first collection really waits 200 ms
};

TEST_F(CollectorTest, FirstSampleMeasuresOver200msThenAgainstThePrevious) {
  // Call 1 reads {0,0,0,0}, then {10,10,60,0} 200 ms later: 80 ticks with 60 idle gives 25%. Call
  // 2 sees 100 more ticks, all idle, so 0. Call 3 gets the same reading again, so no tick passed
  // and the result is 0.
  host.ticks = {CPUTicks{0, 0, 0, 0}, CPUTicks{10, 10, 60, 0}, CPUTicks{10, 10, 160, 0}, CPUTicks{10, 10, 160, 0}};
  auto c = collector();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(collect(*c).CPUUsage, 25.0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_EQ(collect(*c).CPUUsage, 0.0) << "idle since the second reading";
  EXPECT_EQ(collect(*c).CPUUsage, 0.0) << "no tick passed";
  // Three calls make four reads, since only the first call reads twice.
  EXPECT_EQ(host.tickReads, 4);
}

TEST_F(CollectorTest, FailedReadingLeavesCPUOutAndTheBaselineUnset) {
  // Call 1 fails on its first read. Call 2 reads {0,0,0,0} but fails on its second read, so no
  // baseline is kept. Call 3 starts over with {0,0,10,0} and {10,0,10,0}: 10 ticks, none idle,
  // giving 100% after another 200 ms wait.
  host.ticks = {std::nullopt, CPUTicks{0, 0, 0, 0}, std::nullopt, CPUTicks{0, 0, 10, 0}, CPUTicks{10, 0, 10, 0}};
  auto c = collector();
  EXPECT_FALSE(collect(*c).CPUUsage) << "first reading failed";
  EXPECT_FALSE(collect(*c).CPUUsage) << "second reading of the baseline failed";
  EXPECT_EQ(collect(*c).CPUUsage, 100.0) << "a fresh 200 ms baseline";
}

TEST_F(CollectorTest, MemoryAndDisk) {
  struct Row {
    const char* name;
    std::optional<uint64_t> physical, used;
    std::optional<FileSystemStats> root;
    std::optional<uint64_t> ramTotal, ramUsed, diskTotal, diskUsed;
  };
  // When available blocks equal or exceed the total, as with 1000 or 1200 of 512 bytes, disk used
  // is 0. A zero physical total drops RAMUsed even though used is readable.
  const Row rows[] = {
      {"plain", 8000, 2000, FileSystemStats{1000, 250, 4096}, 8000, 2000, 4096000, 3072000},
      {"used above physical is capped", 8000, 9000, FileSystemStats{1000, 250, 4096}, 8000, 8000, 4096000, 3072000},
      {"zero physical leaves memory out", 0, 2000, FileSystemStats{1000, 1000, 512}, {}, {}, 512000, 0},
      {"used unreadable", 8000, {}, FileSystemStats{1000, 1200, 512}, 8000, {}, 512000, 0},
      {"nothing readable", {}, 2000, {}, {}, {}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh collector per row means no CPU baseline carries over, and the failing read keeps
    // each row from waiting.
    host.ticks = {std::nullopt};
    host.physical = row.physical;
    host.used = row.used;
    host.root = row.root;
    Sample s = collect(*collector());
    EXPECT_EQ(s.RAMTotal, row.ramTotal);
    EXPECT_EQ(s.RAMUsed, row.ramUsed);
    EXPECT_EQ(s.DiskTotal, row.diskTotal);
    EXPECT_EQ(s.DiskUsed, row.diskUsed);
  }
}

TEST_F(CollectorTest, AddressesFromInterfacesProbeAndEchoServices) {
  host.ticks = {std::nullopt};
  host.ifaces = {{"wg0", true, false, {"10.137.4.2"}},
                 {"docker0", true, false, {"172.17.0.1"}},
                 {"eth0", true, false, {"192.168.1.20"}}};
  // The outbound address is the tunnel's, so the LAN address must come from the interfaces,
  // skipping wg0 and docker0.
  host.outbound = "10.137.4.2";
  Sample s = collect(*collector({"https://echo.test"}));
  EXPECT_EQ(host.probeSeen, "192.0.2.1");
  EXPECT_EQ(s.WireguardIP, "10.137.4.2");
  EXPECT_EQ(s.LocalIP, "192.168.1.20");
  // The fetcher's trailing newline is trimmed before the answer is accepted.
  EXPECT_EQ(s.PublicIP, "203.0.113.7");

  // A collector with no services never calls the fetcher.
  Sample none = collect(*collector());
  EXPECT_EQ(none.PublicIP, "") << "no echo service configured";
}

TEST(SampleJSON, MembersInOrderAbsentOnesLeftOut) {
  Sample full;
  full.CPUUsage = 12.5;
  full.RAMUsed = 1;
  full.RAMTotal = 2;
  full.DiskUsed = 3;
  full.DiskTotal = 4;
  full.TempCPU = 40;
  full.WireguardIP = "10.137.0.1";
  full.LocalIP = "192.168.1.2";
  full.PublicIP = "203.0.113.7";
  full.AgentVersion = "0.9.1";
  EXPECT_EQ(json::encode(toJSON(full)),
            R"({"cpu_usage":12.5,"ram_used":1,"ram_total":2,"disk_used":3,"disk_total":4,"temp_cpu":40,)"
            R"("wireguard_ip":"10.137.0.1","local_ip":"192.168.1.2","public_ip":"203.0.113.7",)"
            R"("system":{"agent_version":"0.9.1"}})");

  // A set value appears even when it is zero. A set but empty AgentVersion gives an empty "system"
  // object, while a default Sample encodes as {}.
  Sample sparse;
  sparse.CPUUsage = 0;
  sparse.AgentVersion = "";
  EXPECT_EQ(json::encode(toJSON(sparse)), R"({"cpu_usage":0,"system":{}})");
  EXPECT_EQ(json::encode(toJSON(Sample{})), "{}");
}

}  // namespace
}  // namespace tessal::telemetry
