/*
 * Drives VMLoadMonitor against a scripted engine on a Unix socket and a fake scheduler. Each test
 * edits what the engine reports, steps passes with nextPass, and checks the published figures, the
 * signals and the requested paths. The engine's reply and the volume reader both read shared state
 * under one mutex, so tests change it only through edit or with that lock held. The fake scheduler
 * runs the first pass on runPending and each later one when time advances by 3 s, so the checks
 * after nextPass see that pass's results.
 */
#include "Stack/vm_load_monitor.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tests/support/app/fake_scheduler.h"
#include "tests/support/app/scripted_unix_server.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// "HTTP/1.0 <status>" with the JSON body; the engine closes after it.
std::string answer(int status, const std::string& body) {
  // HTTP/1.0 with no Content-Length: the body runs until the connection closes. The reason phrase
  // is a placeholder.
  return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n\r\n" + body;
}

// One container as the list and its statistics report it; an absent optional leaves its JSON key
// out, so the monitor's fallbacks get exercised.
struct Container {
  std::string id;
  std::string state = "running";
  uint64_t total = 0;
  std::optional<uint64_t> system;
  std::optional<uint64_t> onlineCpus;
  uint64_t usage = 0;
  std::optional<uint64_t> inactiveFile;
  // Any status but 200 makes this container's statistics request fail, so the monitor skips it for
  // both memory and CPU.
  int statsStatus = 200;
};

// What the scripted engine reports; the test changes it between passes.
struct EngineState {
  int ncpu = 4;
  int64_t memTotal = 8'000'000'000;
  int infoStatus = 200;
  int listStatus = 200;
  int64_t layersSize = 5000;
  std::optional<std::string> dataRoot = "/engine/root";
  std::vector<Container> containers;

  // Answers by exact path, query included; any other path gets 404, so a request formed
  // differently shows up as a failed pass.
  std::string reply(const std::string& path) const {
    if (path == "/info") {
      json info{{"MemTotal", memTotal}, {"NCPU", ncpu}};
      if (dataRoot) info["DockerRootDir"] = *dataRoot;
      return answer(infoStatus, info.dump());
    }
    if (path == "/containers/json?all=1") {
      json list = json::array();
      for (const Container& c : containers) {
        list.push_back({{"Id", c.id}, {"Names", {"/" + c.id}}, {"Image", "img"}, {"State", c.state}, {"Status", "x"}});
      }
      return answer(listStatus, list.dump());
    }
    // Reports only LayersSize; the tests expect diskUsed to equal this number.
    if (path == "/system/df") return answer(200, json{{"LayersSize", layersSize}}.dump());
    for (const Container& c : containers) {
      if (path != "/containers/" + c.id + "/stats?stream=false") continue;
      json cpu = {{"cpu_usage", {{"total_usage", c.total}}}};
      if (c.system) cpu["system_cpu_usage"] = *c.system;
      if (c.onlineCpus) cpu["online_cpus"] = *c.onlineCpus;
      json mem = {{"usage", c.usage}};
      if (c.inactiveFile) mem["stats"] = {{"inactive_file", *c.inactiveFile}};
      return answer(c.statsStatus, json{{"cpu_stats", cpu}, {"memory_stats", mem}}.dump());
    }
    return answer(404, R"({"message":"no such path"})");
  }
};

class VMLoadMonitorTest : public ::testing::Test {
 protected:
  // Answers only for "/engine/root", the default data root, with whatever space_ holds at call
  // time; any other root reads as no filesystem.
  std::unique_ptr<VMLoadMonitor> makeMonitor() {
    auto volume = [this](const std::filesystem::path& path) -> std::optional<VolumeSpace> {
      std::lock_guard hold(mu_);
      if (path != "/engine/root") return std::nullopt;
      return space_;
    };
    return std::make_unique<VMLoadMonitor>(scheduler_, volume, engine_.path());
  }
  void edit(const std::function<void(EngineState&)>& change) {
    std::lock_guard hold(mu_);
    change(state_);
  }
  Container& container(EngineState& s, const std::string& id) {
    // The id must name a container in s.
    return *std::find_if(s.containers.begin(), s.containers.end(), [&](const Container& c) { return c.id == id; });
  }
  // The next pass: the first one runs at start, each later one 3 s after
  // the end of the one before.
  void nextPass(VMLoadMonitor& monitor) {
    // isRunning tells a first or renewed start from a loop already sleeping, so after stop the
    // next call starts the loop again.
    if (!monitor.isRunning()) {
      monitor.start();
      scheduler_.runPending();
    } else {
      scheduler_.advance(3s);
    }
  }
  // The paths asked for since the last call.
  std::vector<std::string> newPaths() {
    std::vector<std::string> out;
    auto requests = engine_.requests();
    for (size_t i = seen_; i < requests.size(); ++i) {
      const std::string& r = requests[i];
      // Keeps the path between "GET " and the protocol; a request of any other form is returned
      // whole, so it fails path comparisons visibly.
      size_t end = r.find(" HTTP/1.0\r\n");
      out.push_back(r.starts_with("GET ") && end != std::string::npos ? r.substr(4, end - 4) : r);
    }
    seen_ = requests.size();
    return out;
  }

  std::mutex mu_;
  EngineState state_;
  // The filesystem at /engine/root, as the test's volume reader answers.
  std::optional<VolumeSpace> space_ = VolumeSpace{.total = 32ULL << 30, .available = 10ULL << 30, .used = 20ULL << 30};
  testsupport::TempDir dir_;
  // Declared after dir_, mu_ and state_, which its path and callback use; members are built in
  // declaration order.
  testing::ScriptedUnixServer engine_{(dir_.path() / "docker.sock").string(), [this](const std::string& path) {
                                        std::lock_guard hold(mu_);
                                        return state_.reply(path);
                                      }};
  size_t seen_ = 0;
  testing::FakeScheduler scheduler_;
};

TEST_F(VMLoadMonitorTest, FirstCompletePassLeavesCPUAbsentTheSecondPublishesIt) {
  edit([](EngineState& s) {
    // Memory of a: usage 700 less inactive cache 200 gives 500; the exited container adds nothing
    // and gets no statistics request.
    s.containers = {{.id = "a", .total = 1000, .system = 10000, .onlineCpus = 4, .usage = 700, .inactiveFile = 200},
                    {.id = "off", .state = "exited"}};
  });
  auto monitor = makeMonitor();
  nextPass(*monitor);
  // Only one sample so far: there are no earlier counters to subtract from.
  EXPECT_FALSE(monitor->cpuPercent().has_value());
  EXPECT_EQ(monitor->memTotal(), 8'000'000'000);
  EXPECT_EQ(monitor->memUsed(), 500);
  EXPECT_EQ(monitor->diskTotal(), 32LL << 30);
  EXPECT_EQ(monitor->diskFree(), 10LL << 30);
  EXPECT_EQ(monitor->diskInUse(), 20LL << 30);
  EXPECT_EQ(monitor->dataRoot(), "/engine/root");
  EXPECT_EQ(monitor->diskUsed(), 5000);
  EXPECT_EQ(monitor->cpuPercentValue(), QVariant()) << "absent reads null in QML";
  EXPECT_EQ(newPaths(), (std::vector<std::string>{"/info", "/containers/json?all=1",
                                                       "/containers/a/stats?stream=false", "/system/df"}))
      << "stopped containers are not asked for statistics";

  edit([this](EngineState& s) {
    container(s, "a").total = 1500;  // 500 of 1000 system ticks, 4 CPUs: 200 of 400
    container(s, "a").system = 11000;
  });
  nextPass(*monitor);
  ASSERT_TRUE(monitor->cpuPercent().has_value());
  // The 200 summed over containers, divided by NCPU 4, gives 50.
  EXPECT_DOUBLE_EQ(*monitor->cpuPercent(), 50);
}

TEST_F(VMLoadMonitorTest, CPUAndMemoryOfEachKindOfContainer) {
  edit([](EngineState& s) {
    // First pass memory per container: quarter1 1000 less 100 is 900, quarter2 1000 with no cache,
    // restarted 300 with a cache equal to usage, nosystem 50 with a cache above usage, failing
    // nothing since its statistics fail.
    s.containers = {
        {.id = "quarter1", .total = 1000, .system = 100000, .onlineCpus = 4, .usage = 1000, .inactiveFile = 100},
        {.id = "quarter2", .total = 5000, .system = 200000, .onlineCpus = 4, .usage = 1000},
        {.id = "restarted", .total = 90000, .system = 100000, .onlineCpus = 4, .usage = 300, .inactiveFile = 300},
        {.id = "nosystem", .total = 1000, .usage = 50, .inactiveFile = 80},
        {.id = "failing", .total = 1000, .system = 100000, .usage = 999999, .statsStatus = 500},
    };
  });
  auto monitor = makeMonitor();
  nextPass(*monitor);
  // usage less inactive cache; a cache at or above usage counts the whole usage.
  EXPECT_EQ(monitor->memUsed(), 900 + 1000 + 300 + 50);

  edit([this](EngineState& s) {
    container(s, "quarter1").total += 2500;  // each a quarter of the ticks, 4 CPUs: 100
    container(s, "quarter1").system = 110000;
    container(s, "quarter2").total += 2500;
    container(s, "quarter2").system = 210000;
    container(s, "restarted").total = 10;  // counters went back: no share
    container(s, "restarted").system = 110000;
    container(s, "nosystem").total += 100000;  // no system counter: never a share
    // failing never has stored counters, as its statistics never succeed, so it adds no share
    // either.
    container(s, "failing").total += 100000;
    container(s, "failing").system = 110000;
  });
  nextPass(*monitor);
  EXPECT_DOUBLE_EQ(*monitor->cpuPercent(), 50);  // (100 + 100) / NCPU 4
}

TEST_F(VMLoadMonitorTest, CPUSumIsDividedByAtLeastOneCPUAndCappedAt100) {
  // Each row: the first pass sees total 0 of system 1000, the second busy ticks of system 2000; a
  // share is busy / 1000 × CPUs × 100, then divided by max(NCPU, 1) and capped at 100. So 5/1000 ×
  // 1 × 100 = 0.5, ÷ 1; 250/1000 × 2 × 100 = 50, ÷ 2 = 25; 1000/1000 × 4 × 100 = 400, ÷ 1, capped
  // at 100.
  struct Row {
    const char* name;
    int ncpu;
    std::optional<uint64_t> onlineCpus;
    uint64_t busy;  // of 1000 system ticks
    double want;
  } rows[] = {
      {"NCPU 0 divides by 1", 0, 1, 5, 0.5},
      {"without online_cpus the info's NCPU counts", 2, std::nullopt, 250, 25},
      {"above 100 times NCPU", 1, 4, 1000, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    edit([&](EngineState& s) {
      s.ncpu = row.ncpu;
      s.containers = {{.id = "c", .total = 0, .system = 1000, .onlineCpus = row.onlineCpus}};
    });
    // A fresh monitor per row, so no counters carry over between rows.
    auto monitor = makeMonitor();
    nextPass(*monitor);
    edit([&](EngineState& s) {
      s.containers[0].total = row.busy;
      s.containers[0].system = 2000;
    });
    nextPass(*monitor);
    ASSERT_TRUE(monitor->cpuPercent().has_value());
    EXPECT_DOUBLE_EQ(*monitor->cpuPercent(), row.want);
  }
}

TEST_F(VMLoadMonitorTest, DiskFigureOnEveryFifthCompletePassFailedPassesUncounted) {
  auto monitor = makeMonitor();
  std::vector<int> askedOn;
  // complete counts complete passes only; the disk figure is asked for when the number of earlier
  // complete passes is a multiple of 5, so on passes 1, 6 and 11.
  for (int complete = 1; complete <= 11; ++complete) {
    nextPass(*monitor);
    auto paths = newPaths();
    if (std::count(paths.begin(), paths.end(), "/system/df") > 0) askedOn.push_back(complete);
    if (complete == 3 || complete == 5) {
      // Failed passes in between: no figure changes, nothing counts.
      edit([](EngineState& s) { s.infoStatus = 500; });
      nextPass(*monitor);
      edit([](EngineState& s) {
        s.infoStatus = 200;
        // A failed list ends the pass after /info, but still before the pass counter advances.
        s.listStatus = 500;
      });
      nextPass(*monitor);
      edit([](EngineState& s) { s.listStatus = 200; });
    }
  }
  EXPECT_EQ(askedOn, (std::vector<int>{1, 6, 11}));
}

TEST_F(VMLoadMonitorTest, FailedPassesKeepTheFiguresAndRestartTheCPUCount) {
  edit([](EngineState& s) { s.containers = {{.id = "a", .total = 0, .system = 1000, .onlineCpus = 4, .usage = 10}}; });
  auto monitor = makeMonitor();
  nextPass(*monitor);
  nextPass(*monitor);
  ASSERT_TRUE(monitor->cpuPercent().has_value());

  // The spies start after two complete passes, so they count only the signals from the failed
  // passes.
  QSignalSpy memTotal(monitor.get(), &VMLoadMonitor::memTotalChanged);
  QSignalSpy memUsed(monitor.get(), &VMLoadMonitor::memUsedChanged);
  edit([](EngineState& s) { s.infoStatus = 500; });
  // A failed /info clears the CPU counters and the disk figures but leaves memory untouched and
  // unsignalled.
  nextPass(*monitor);
  EXPECT_EQ(memTotal.count(), 0);
  EXPECT_EQ(memUsed.count(), 0);
  EXPECT_EQ(monitor->memUsed(), 10) << "figures keep their values";
  EXPECT_EQ(monitor->diskTotal(), std::nullopt) << "but the disk is unknown without the engine naming it";
  EXPECT_EQ(monitor->diskFree(), std::nullopt);

  edit([](EngineState& s) {
    s.infoStatus = 200;
    s.memTotal = 4'000'000'000;
    s.listStatus = 500;
  });
  nextPass(*monitor);
  EXPECT_EQ(memTotal.count(), 1) << "the info's figure is published before the list fails";
  EXPECT_EQ(monitor->memTotal(), 4'000'000'000);
  EXPECT_EQ(memUsed.count(), 0);

  // After a failure the first complete pass has nothing to compare with.
  edit([](EngineState& s) { s.listStatus = 200; });
  nextPass(*monitor);
  EXPECT_FALSE(monitor->cpuPercent().has_value());
  nextPass(*monitor);
  EXPECT_TRUE(monitor->cpuPercent().has_value());
}

// The disk is the filesystem of the data root the engine names, read
// anew on each pass; an engine that names none, or a root this process
// cannot see, leaves it unknown.
TEST_F(VMLoadMonitorTest, StorageIsTheFilesystemOfTheNamedDataRoot) {
  struct Row {
    const char* name;
    std::optional<std::string> dataRoot;
    std::optional<VolumeSpace> space;
    std::optional<int64_t> total, free, inUse;
  } rows[] = {
      {"named and readable", "/engine/root", VolumeSpace{1000, 70, 880}, 1000, 70, 880},
      {"named, but no filesystem there", "/engine/root", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"another root", "/elsewhere", VolumeSpace{1000, 70, 880}, std::nullopt, std::nullopt, std::nullopt},
      {"no root named", std::nullopt, VolumeSpace{1000, 70, 880}, std::nullopt, std::nullopt, std::nullopt},
  };
  // One monitor for all rows: each pass replaces the disk figures, so a row's result does not
  // depend on the one before.
  auto monitor = makeMonitor();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With "/elsewhere" the engine names a root but the reader has no filesystem there; with no
    // root named, the reader is not called at all.
    edit([&](EngineState& s) { s.dataRoot = row.dataRoot; });
    {
      std::lock_guard hold(mu_);
      space_ = row.space;
    }
    nextPass(*monitor);
    EXPECT_EQ(monitor->diskTotal(), row.total);
    EXPECT_EQ(monitor->diskFree(), row.free);
    EXPECT_EQ(monitor->diskInUse(), row.inUse);
  }
}

TEST_F(VMLoadMonitorTest, EveryAssignmentNotifiesAlsoWhenUnchanged) {
  auto monitor = makeMonitor();
  QSignalSpy cpu(monitor.get(), &VMLoadMonitor::cpuPercentChanged);
  QSignalSpy memUsed(monitor.get(), &VMLoadMonitor::memUsedChanged);
  QSignalSpy memTotal(monitor.get(), &VMLoadMonitor::memTotalChanged);
  QSignalSpy diskUsed(monitor.get(), &VMLoadMonitor::diskUsedChanged);
  QSignalSpy diskTotal(monitor.get(), &VMLoadMonitor::diskTotalChanged);
  QSignalSpy diskFree(monitor.get(), &VMLoadMonitor::diskFreeChanged);
  nextPass(*monitor);
  nextPass(*monitor);
  nextPass(*monitor);
  EXPECT_EQ(cpu.count(), 3);  // absent, then 0 twice: no containers
  EXPECT_EQ(monitor->cpuPercent(), 0.0);
  EXPECT_EQ(memUsed.count(), 3);
  EXPECT_EQ(monitor->memUsed(), 0);
  EXPECT_EQ(memTotal.count(), 3);
  EXPECT_EQ(diskTotal.count(), 3);
  EXPECT_EQ(diskFree.count(), 3);
  EXPECT_EQ(diskUsed.count(), 1);  // asked on the first pass only
}

TEST_F(VMLoadMonitorTest, StopKeepsTheCountersForTheNextStart) {
  edit([](EngineState& s) { s.containers = {{.id = "a", .total = 0, .system = 1000, .onlineCpus = 4}}; });
  auto monitor = makeMonitor();
  nextPass(*monitor);
  monitor->stop();
  EXPECT_FALSE(monitor->isRunning());
  newPaths();
  // A minute passes and no pass runs: the stopped loop's sleep was cancelled.
  scheduler_.advance(1min);
  EXPECT_TRUE(newPaths().empty()) << "no pass after stop";

  edit([](EngineState& s) {
    s.containers[0].total = 500;
    s.containers[0].system = 2000;
  });
  nextPass(*monitor);  // a new start
  ASSERT_TRUE(monitor->cpuPercent().has_value());
  // Counters from before stop: 500 of 1000 ticks × 4 CPUs × 100 = 200, ÷ NCPU 4 = 50, measured
  // over the pause.
  EXPECT_DOUBLE_EQ(*monitor->cpuPercent(), 50);
  monitor->start();  // running already: no second loop
  newPaths();
  scheduler_.advance(3s);
  // The third complete pass: info, list and a's statistics, with no /system/df since the count of
  // earlier passes is 2, not a multiple of 5.
  EXPECT_EQ(newPaths().size(), 3u);
}

TEST_F(VMLoadMonitorTest, AStartDuringTheLastPassOfAStoppedLoopWaitsForIt) {
  auto monitor = makeMonitor();
  monitor->start();  // its first request is answered; the pass goes on later
  monitor->stop();
  monitor->start();
  // The old loop's pass finishes first (info, list, then /system/df at count 0), then the new
  // loop's first pass runs (count 1, no df).
  scheduler_.runPending();
  EXPECT_EQ(newPaths(), (std::vector<std::string>{"/info", "/containers/json?all=1", "/system/df", "/info",
                                                  "/containers/json?all=1"}));
  // Only the new loop sleeps: the old one saw its cancel after its pass.
  scheduler_.advance(3s);
  EXPECT_EQ(newPaths().size(), 2u) << "one loop goes on";
}

TEST_F(VMLoadMonitorTest, AMonitorGoneMidLoopIsNotTouched) {
  auto monitor = makeMonitor();
  nextPass(*monitor);
  // Destroying the monitor ends its scope, so the sleeping loop stops without a request and leaves
  // no timer.
  monitor.reset();
  newPaths();
  scheduler_.advance(10s);
  EXPECT_TRUE(newPaths().empty());
  EXPECT_EQ(scheduler_.pendingTimers(), 0u);
}

}  // namespace
}  // namespace tessal::app
