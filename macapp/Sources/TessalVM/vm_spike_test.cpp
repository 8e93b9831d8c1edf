// The runner's whole course on the passthrough backend, in process, on
// virtual time: the engine is a test socket, exit statuses are recorded.
#include "macapp/Sources/TessalVM/vm_spike.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "macapp/Sources/TessalVM/passthrough_backend.h"
#include "macapp/Sources/TessalVM/test_guest.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::vm {
namespace {

namespace tt = tessal::testsupport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(20);

// What the runner wrote and how it ended, with bounded waits for both.
class Recorder {
 public:
  void line(std::string_view text) {
    std::lock_guard hold(mu_);
    lines_.emplace_back(text);
    changed_.notify_all();
  }
  void exit(int status) {
    std::lock_guard hold(mu_);
    exits_.push_back(status);
    changed_.notify_all();
  }
  bool waitLine(std::string_view needle) {
    std::unique_lock hold(mu_);
    return changed_.wait_for(hold, kWait, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; });
    });
  }
  std::optional<int> waitExit() {
    std::unique_lock hold(mu_);
    if (!changed_.wait_for(hold, kWait, [&] { return !exits_.empty(); })) return std::nullopt;
    return exits_.front();
  }
  std::vector<std::string> lines() {
    std::lock_guard hold(mu_);
    return lines_;
  }
  std::vector<int> exitsSoFar() {
    std::lock_guard hold(mu_);
    return exits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<int> exits_;
};

class VmSpikeTest : public ::testing::Test {
 protected:
  VmSpikeTest() {
    tt::writeText(kernel(), "not really a kernel");
    settings_.kernel = kernel().string();
    settings_.memMB = 512;
    settings_.dockerSock = (dir_.path() / "docker.sock").string();
  }
  ~VmSpikeTest() override {
    queue_.stop();  // nothing runs on the queue while the rest goes away
    if (HasFailure()) {
      for (const auto& l : recorder_.lines()) std::cerr << "tessal-vm: " << l << "\n";
    }
  }

  std::filesystem::path kernel() const { return dir_.path() / "vmlinuz"; }
  std::string enginePath() const { return (dir_.path() / "engine.sock").string(); }

  VMSpike& spike() {
    if (!backend_) {
      PassthroughOptions options{enginePath(), std::nullopt, std::chrono::milliseconds(1000)};
      backend_ = std::make_unique<PassthroughBackend>(options, queue_, clock_,
                                                      [this](std::string_view l) { recorder_.line(l); });
      spike_ = std::make_unique<VMSpike>(settings_, *backend_, queue_, clock_,
                                         [this](std::string_view l) { recorder_.line(l); },
                                         [this](int status) { recorder_.exit(status); });
    }
    return *spike_;
  }

  // Once the queue (done with the start, its timer set) and the engine
  // watch both sleep, moves virtual time on.
  void advanceOnceAsleep(std::chrono::seconds d) {
    (void)tt::eventually([&] { return clock_.sleepers() >= 2; }, std::chrono::seconds(20));
    ASSERT_GE(clock_.sleepers(), 2);
    clock_.advance(d);
  }

  // Moves time on a second at a time until the runner exits (the engine
  // watch may be between two sleeps when time moves).
  std::optional<int> advanceUntilExit() {
    for (int i = 0; i < 400 && recorder_.exitsSoFar().empty(); ++i) {
      clock_.advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return recorder_.waitExit();
  }

  void drainQueue() {
    std::promise<void> done;
    queue_.post([&] { done.set_value(); });
    done.get_future().wait_for(kWait);
  }

  std::vector<std::string> clockLinesAfter(size_t count) {
    (void)tt::eventually([&] { return backend_->vsock().clockLines().size() >= count; }, std::chrono::seconds(20));
    return backend_->vsock().clockLines();
  }

  tt::TempDir dir_;
  VmSettings settings_;
  Recorder recorder_;
  FakeClock clock_;
  SerialQueue queue_{clock_};
  std::unique_ptr<PassthroughBackend> backend_;
  std::unique_ptr<VMSpike> spike_;
};

TEST_F(VmSpikeTest, BootsRelaysAndPushesTheClockThenStopsWithTheEngine) {
  testing::TestGuest engine(enginePath(), [](const std::string&) { return "HTTP/1.1 200 OK\r\n\r\nOK"; });
  spike().boot();
  ASSERT_TRUE(recorder_.waitLine("docker proxy ready"));
  EXPECT_THAT(recorder_.lines(), ElementsAre("boot() begin", "config valid; starting (2 cpu, 512 MB)", "started",
                                             "docker proxy ready \u2014 unix:" + settings_.dockerSock + " -> vsock:2375"));
  EXPECT_EQ(testing::exchange(settings_.dockerSock, "GET /_ping"), "HTTP/1.1 200 OK\r\n\r\nOK");

  EXPECT_TRUE(backend_->vsock().clockLines().empty());
  advanceOnceAsleep(std::chrono::seconds(3));
  EXPECT_THAT(clockLinesAfter(1), ElementsAre("1700000003\n"));
  // The next firing was set before the first push went out.
  clock_.advance(std::chrono::seconds(60));
  EXPECT_THAT(clockLinesAfter(2), ElementsAre("1700000003\n", "1700000063\n"));
  EXPECT_TRUE(recorder_.exitsSoFar().empty());

  std::filesystem::remove(enginePath());
  EXPECT_EQ(advanceUntilExit(), 0);
  EXPECT_EQ(recorder_.lines().back(), "guest stopped");
}

TEST_F(VmSpikeTest, FailedRelayIsLoggedAndTheClockPushGoesOn) {
  testing::TestGuest engine(enginePath(), [](const std::string&) { return ""; });
  settings_.dockerSock = dir_.path().string() + "/" + std::string(110, 's');
  spike().boot();
  ASSERT_TRUE(recorder_.waitLine("docker proxy failed: "));
  EXPECT_THAT(recorder_.lines().back(), HasSubstr("docker proxy failed: path too long: "));
  advanceOnceAsleep(std::chrono::seconds(3));
  EXPECT_EQ(clockLinesAfter(1).size(), 1u);
  EXPECT_TRUE(recorder_.exitsSoFar().empty());
}

TEST_F(VmSpikeTest, NoListenerOnTheTimePortIsSilent) {
  testing::TestGuest engine(enginePath(), [](const std::string&) { return ""; });
  settings_.timePort = 9999;
  spike().boot();
  ASSERT_TRUE(recorder_.waitLine("docker proxy ready"));
  size_t linesBefore = recorder_.lines().size();
  advanceOnceAsleep(std::chrono::seconds(3));
  clock_.advance(std::chrono::seconds(60));
  // Only port 2376 has a listener; a marker on the queue runs after the
  // firings due by now.
  drainQueue();
  EXPECT_EQ(recorder_.lines().size(), linesBefore);
  EXPECT_TRUE(backend_->vsock().clockLines().empty());
  EXPECT_TRUE(recorder_.exitsSoFar().empty());
}

TEST_F(VmSpikeTest, FatalLinesBeforeTheVmRuns) {
  struct Row {
    const char* name;
    std::function<void(VmSettings&)> change;
    const char* line;
    int status = 1;
  };
  const std::string dir = dir_.path().string();
  const Row rows[] = {
      {"no cpus", [](VmSettings& s) { s.cpus = 0; }, "config invalid: CPU count 0 is outside 1 to "},
      {"negative cpus", [](VmSettings& s) { s.cpus = -2; }, "config invalid: CPU count -2 is outside"},
      {"no memory", [](VmSettings& s) { s.memMB = 0; }, "config invalid: memory size 0 MB is outside"},
      {"memory beyond 64 bits of bytes", [](VmSettings& s) { s.memMB = uint64_t{1} << 44; },
       "config invalid: memory size 17592186044416 MB is outside 1 to 17592186044415 MB"},
      {"missing kernel", [dir](VmSettings& s) { s.kernel = dir + "/nope"; },
       "config invalid: kernel: open "},
      {"share not a folder", [](VmSettings& s) { s.share = s.kernel; }, "config invalid: shared folder "},
      {"relay on the engine's socket", [dir](VmSettings& s) { s.dockerSock = dir + "/./engine.sock"; },
       "config invalid: Docker socket "},
      {"missing disk", [dir](VmSettings& s) { s.disk = dir + "/disk.img"; },
       "disk: open "},
      // The reason's own status, for the app to name the cause.
      {"engine not answering", [](VmSettings&) {}, "start failed: docker engine is not running: connect ",
       kExitEngineNotRunning},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Recorder recorder;
    VmSettings settings = settings_;
    row.change(settings);
    PassthroughOptions options{enginePath()};
    options.engineInstalled = [] { return true; };
    PassthroughBackend backend(options, queue_, clock_, [&](std::string_view l) { recorder.line(l); });
    VMSpike spike(settings, backend, queue_, clock_, [&](std::string_view l) { recorder.line(l); },
                  [&](int status) { recorder.exit(status); });
    spike.boot();
    EXPECT_EQ(recorder.waitExit(), row.status);
    drainQueue();  // the start may still be finishing on the queue
    EXPECT_THAT(recorder.lines().back(), HasSubstr(row.line));
    EXPECT_EQ(recorder.lines().front(), "boot() begin");
  }
}

}  // namespace
}  // namespace tessal::vm
