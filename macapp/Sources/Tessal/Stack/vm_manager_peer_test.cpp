// The VM runner manager and the orphan reaper against real processes:
// small runner scripts in fake bundles, stand-ins for leftover runners, and
// once the project's own runner. Runs under the dockerd lock (the real
// runner reaches the engine).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>
#include <chrono>
#include <filesystem>
#include <optional>

#include "Stack/orphan_vm_reaper.h"
#include "Stack/relay_socket.h"
#include "Core/qt_scheduler.h"
#include "Core/settings_file.h"
#include "Stack/vm_manager.h"
#include "common/cleanpath.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "tests/support/app/child_programs.h"
#include "tests/support/app/fake_places.h"
#include "tests/support/app/fake_scheduler.h"
#include "tests/support/app/file_modes.h"
#include "tests/support/app/own_process_table.h"
#include "tests/support/app/run_task.h"
#include "tests/support/app/stand_ins.h"
#include "tests/support/program_runner.h"
#include "tests/support/refused_engine.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using VMState = VMManager::State;

using testing::gone;
using testing::writeExecutable;

// A listening unix socket, as the runner's relay makes it.
UniqueFd listenAt(const fs::path& path) {
  // CLOEXEC keeps the listener out of runner children that the tests launch. snprintf truncates a
  // path longer than sun_path instead of overflowing.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// Counts newline characters. The fake runner's one-line-per-launch and one-line-per-argument files
// are measured this way.
int lineCount(const fs::path& file) {
  auto text = testsupport::readText(file);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class VMManagerPeerTest : public ::testing::Test {
 protected:
  // Each test starts with a fake kernel and the preferred initrd in the fake bundle.
  VMManagerPeerTest() {
    fs::create_directories(images());
    testsupport::writeText(images() / "Image", "passthrough");
    testsupport::writeText(images() / "initramfs.img", "passthrough");
  }
  fs::path images() const { return fake.places().bundleResources() / "vm"; }
  fs::path helpers() const { return fake.places().bundleHelpers(); }
  fs::path relay() const { return fake.root() / "relay.sock"; }
  fs::path leases() const { return fake.root() / "leases"; }
  // A stand-in runner: records its arguments, its lease setting and each launch.
  void fakeRunner(const std::string& then) {
    writeExecutable(helpers() / "TessalVM",
                    "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/args\"\n"
                    "echo \"$TESSAL_DHCP_LEASES\" > \"$d/leases-env\"\necho launch >> \"$d/launches\"\n" + then + "\n");
  }
  // Uses the fixture's own relay path and fixed Mac facts.
  std::unique_ptr<VMManager> make(Scheduler& s) { return make(s, fake.places(), relay().string()); }
  // socket: none for the app's own relay path.
  std::unique_ptr<VMManager> make(Scheduler& s, const Places& places, std::optional<std::string> socket) {
    // 8 cores and 16 GB give a CPU cap of 6 and a memory cap of 8192 MB.
    auto vm = std::make_unique<VMManager>(VMManager::Environment{
        places, settings, s, processes, [] { return MacInfo{.cpuCores = 8, .physicalMemoryGB = 16}; },
        std::move(socket), leases()});
    // Every state change is recorded in seen, including repeats, because setState never compares.
    vm->onStateChange = [this](const VMState& st) { seen.push_back(st); };
    vm->onOrphanConflict = [this] { ++conflicts; };
    return vm;
  }
  // Polls through Qt's event loop for up to 10 s of real time, since child exits arrive
  // asynchronously.
  bool waitForKind(VMManager& vm, VMState::Kind kind) {
    return QTest::qWaitFor([&] { return vm.state().kind == kind; }, 10000);
  }

  testing::FakePlaces fake;
  testing::OwnProcessTable processes;
  SettingsFile settings{fake.places().preferencesFile()};
  testing::FakeScheduler scheduler;
  std::vector<VMState> seen;
  int conflicts = 0;
};

// With nothing stored, the defaults 2 CPUs and 4096 MB appear on the command line and in
// runningCPUs/runningMemoryMB.
TEST_F(VMManagerPeerTest, CommandLineLogAndReadiness) {
  fakeRunner("echo booting; exec sleep 60");
  auto vm = make(scheduler);
  vm->start();
  ASSERT_EQ(vm->state(), (VMState{VMState::starting, {}}));
  vm->start();  // starting: nothing
  ASSERT_TRUE(QTest::qWaitFor([&] { return lineCount(helpers() / "leases-env") == 1; }, 10000));
  std::string expected;
  for (const auto& a : std::vector<std::string>{"--kernel", (images() / "Image").string(), "--initrd",
                                                (images() / "initramfs.img").string(), "--cmdline", "console=hvc0", "--cpus", "2", "--mem", "4096",
                                                "--docker-sock", relay().string()}) {
    expected += a + "\n";
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return testsupport::readText(helpers() / "args") == expected; }, 10000));
  EXPECT_EQ(testsupport::readText(helpers() / "leases-env"), leases().string() + "\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return testsupport::readText(fake.places().appFolder() / "vm.log") == "booting\n"; }, 10000));
  // No data disk: the host's engine keeps its own data.
  EXPECT_FALSE(fs::exists(fake.places().appFolder() / "docker-data.img"));
  EXPECT_EQ(vm->runningCPUs(), 2);
  EXPECT_EQ(vm->runningMemoryMB(), 4096);

  // Checks at 0, 500, 1000 and 1500 ms find no socket. The listener made next is found at the 2000
  // ms check.
  scheduler.advance(1500ms);
  EXPECT_EQ(vm->state().kind, VMState::starting);
  auto socket = listenAt(relay());
  scheduler.advance(500ms);
  EXPECT_EQ(vm->state(), (VMState{VMState::running, {}}));
  vm->start();  // running: nothing
  // Both extra start calls changed nothing, so only two states were seen.
  EXPECT_EQ(seen, (std::vector<VMState>{{VMState::starting, {}}, {VMState::running, {}}}));
  pid_t pid = vm->pid();
  vm->stop();
  EXPECT_EQ(seen.back(), (VMState{VMState::stopped, {}}));
  EXPECT_EQ(vm->runningCPUs(), std::nullopt);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone(pid); }, 10000));
}

// The runtime is checked before the images, so the first start fails on the missing runner.
TEST_F(VMManagerPeerTest, BundleFailuresAndTheSecondInitrd) {
  auto vm = make(scheduler);
  vm->start();
  EXPECT_EQ(vm->state(), (VMState{VMState::failed, "VM-Runtime nicht im App-Bundle"}));
  fakeRunner("exec sleep 60");
  fs::remove(images() / "initramfs.img");
  vm->start();
  EXPECT_EQ(vm->state(), (VMState{VMState::failed, "VM-Image nicht im App-Bundle"}));

  testsupport::writeText(images() / "initramfs-virt", "x");
  vm->start();
  EXPECT_EQ(vm->state().kind, VMState::starting);
  // Twelve lines means the whole command line was written, with the fallback initrd.
  ASSERT_TRUE(QTest::qWaitFor([&] { return lineCount(helpers() / "args") == 12; }, 10000));
  EXPECT_NE(testsupport::readText(helpers() / "args").find("--initrd\n" + (images() / "initramfs-virt").string() + "\n"),
            std::string::npos);
  vm->stop();
}

// A regular file at the relay path never counts as ready.
TEST_F(VMManagerPeerTest, AFileThatIsNotOurSocketTimesOutAndTheNextStartEndsTheOldRunner) {
  fakeRunner("exec sleep 60");
  testsupport::writeText(relay(), "not a socket");
  auto vm = make(scheduler);
  vm->start();
  pid_t first = vm->pid();
  // The 120th check comes at 59.5 s, and the time-out fires at 60 s.
  scheduler.advance(59500ms);
  EXPECT_EQ(vm->state().kind, VMState::starting);
  scheduler.advance(500ms);
  EXPECT_EQ(vm->state(), (VMState{VMState::failed, "VM-Docker nicht erreichbar (Timeout)"}));
  EXPECT_FALSE(gone(first));  // the runner is left running

  // The new start releases the runner that timed out, and the old process then ends.
  vm->start();
  EXPECT_EQ(vm->state().kind, VMState::starting);
  EXPECT_NE(vm->pid(), first);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone(first); }, 10000));
  vm->stop();
}

// Each "exit 7" run is restarted after 3 s, up to three times within the 120 s window.
TEST_F(VMManagerPeerTest, RestartBudgetAndItsReset) {
  fakeRunner("exit 7");
  auto vm = make(scheduler);
  vm->start();
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE(restart);
    ASSERT_TRUE(waitForKind(*vm, VMState::failed));
    EXPECT_EQ(vm->state().message, "VM exited (code 7) \u2014 restarting\u2026");
    scheduler.advance(3s);
    EXPECT_TRUE(QTest::qWaitFor([&] { return lineCount(helpers() / "launches") == restart + 1; }, 10000));
  }
  ASSERT_TRUE(waitForKind(*vm, VMState::failed));
  EXPECT_EQ(vm->state().message,
            "VM keeps exiting (code 7) \u2014 stopped after repeated restarts. Use Resume to retry.");
  // After the budget runs out, no delayed restart is pending, so launches stay at 4.
  scheduler.advance(10s);
  EXPECT_EQ(lineCount(helpers() / "launches"), 4);

  // Coming up empties the record: a runner that then dies gets the full budget again.
  fakeRunner("exec sleep 60");
  // The listener is already in place, so the readiness check right after launch reports running
  // without advancing time.
  auto socket = listenAt(relay());
  vm->start();
  EXPECT_EQ(vm->state().kind, VMState::running);
  ::kill(vm->pid(), SIGKILL);
  ASSERT_TRUE(waitForKind(*vm, VMState::failed));
  // The SIGKILL exit shows up as code 9. The restart is allowed because coming up cleared the
  // record.
  EXPECT_EQ(vm->state().message, "VM exited (code 9) \u2014 restarting\u2026");
  vm->stop();
}

// The real runner as a user outside the engine's group meets Debian's
// socket (a root-only socket of the test; the runner runs as nobody): the
// cause is named, and no restart is made, as it would fail the same way.
TEST_F(VMManagerPeerTest, TheRealRunnerRefusedByTheEngineNamesTheCauseAndIsNotRestarted) {
  // The wrapper changes user with setpriv, which needs root.
  if (!testsupport::RefusedEngine::available()) GTEST_SKIP() << "changing user needs root";
  testsupport::RefusedEngine engine;
  ASSERT_TRUE(engine.listening());
  // nobody reads the kernel and the initial RAM disk.
  for (fs::path dir = images(); dir != fake.root().parent_path(); dir = dir.parent_path()) {
    fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
  }
  for (const char* image : {"Image", "initramfs.img"}) {
    fs::permissions(images() / image, fs::perms::others_read, fs::perm_options::add);
  }
  fs::copy_file(TESSAL_VM_BIN, helpers() / "TessalVM.real");
  // The wrapper logs one launch and then runs the real runner as uid/gid 65534 against the test
  // engine's socket.
  writeExecutable(helpers() / "TessalVM",
                  "#!/bin/sh\nd=$(dirname \"$0\")\necho launch >> \"$d/launches\"\n"
                  "TESSAL_VM_ENGINE_SOCKET='" + engine.socketPath().string() +
                      "' exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- "
                      "\"$d/TessalVM.real\" \"$@\"\n");
  // The relay in a folder of its own: the runner's folder is made private.
  auto vm = make(scheduler, fake.places(), (fake.root() / "relay" / "docker.sock").string());
  vm->start();
  ASSERT_TRUE(waitForKind(*vm, VMState::failed)) << testsupport::readText(fake.places().appFolder() / "vm.log");
  // The cause is named, and the state carries the engine access kind and the user as found at
  // exit.
  EXPECT_EQ(vm->state(), (VMState{VMState::failed,
                                  "You may not use Docker: root is not in group docker.",
                                  EngineAccess::noPermission, currentEngineUser()}))
      << vm->state().message << "\n" << testsupport::readText(fake.places().appFolder() / "vm.log");
  EXPECT_NE(testsupport::readText(fake.places().appFolder() / "vm.log")
                .find("tessal-vm: start failed: docker engine refuses this user: connect " +
                      engine.socketPath().string() + ": permission denied"),
            std::string::npos);
  // No restart is scheduled for an engine access failure, so there is still one launch after 10 s.
  scheduler.advance(10s);
  EXPECT_EQ(lineCount(helpers() / "launches"), 1);
  EXPECT_EQ(vm->state().engine, EngineAccess::noPermission);
}

// A stop during the 3 s restart delay bumps the generation, so the pending restart does nothing.
TEST_F(VMManagerPeerTest, StopInsideTheRestartWindowStartsNothing) {
  fakeRunner("exit 3");
  auto vm = make(scheduler);
  vm->start();
  ASSERT_TRUE(waitForKind(*vm, VMState::failed));
  vm->stop();
  scheduler.advance(10s);
  EXPECT_EQ(vm->state().kind, VMState::stopped);
  EXPECT_EQ(lineCount(helpers() / "launches"), 1);
}

// Only runners whose --docker-sock matches this relay count as orphans.
TEST_F(VMManagerPeerTest, OrphanFoundAtStartIsReapedOnceThenAConflict) {
  fakeRunner("exec sleep 60");
  testing::StandIns leftovers;
  const std::vector<std::string> onOurSocket{"--docker-sock", relay().string()};
  pid_t orphan = leftovers.start("TessalVM", onOurSocket);
  auto vm = make(scheduler);
  vm->start();
  // The reap's first step runs: the orphan gets TERM and no state is published.
  scheduler.runPending();
  EXPECT_TRUE(seen.empty());  // no state change while the reap runs
  EXPECT_EQ(leftovers.fate(orphan), "TERM");
  // A second leftover appears before the new start: that one is the conflict.
  pid_t late = leftovers.start("TessalVM", onOurSocket);
  // The reap finishes once its runner is gone, and 800 ms later start runs again. It finds the
  // late leftover and, having already reaped once, reports a conflict without launching.
  scheduler.advance(2500ms);  // the reap ends with its runner, and the start comes 0.8 s later
  EXPECT_EQ(vm->state(),
            (VMState{VMState::failed, "Tessal's connection to the engine from a previous session (TessalVM) is still running."}));
  EXPECT_EQ(conflicts, 1);
  EXPECT_FALSE(fs::exists(helpers() / "launches"));

  // Asked to recover: reaped, and the start goes on 0.8 s later.
  vm->reapOrphansAndStart();
  scheduler.runPending();
  EXPECT_EQ(leftovers.fate(late), "TERM");
  scheduler.advance(2500ms);
  scheduler.advance(800ms);
  EXPECT_EQ(vm->state().kind, VMState::starting);
  vm->stop();
}

// Only runners on this home's relay socket go, wherever their program lies;
// another home's runner, and the excluded one, run on.
TEST_F(VMManagerPeerTest, ReapEndsOnlyThisHomesRunnersAndKillsOneThatIgnoresTerm) {
  // A real Qt scheduler, so the reap's waits take real time.
  auto scheduler = QtScheduler::create();
  ASSERT_TRUE(scheduler);
  testing::FakePlaces otherHome;
  auto ourSocket = cleanPath(relay().string());
  testing::StandIns runners;
  pid_t stubborn = runners.start("TessalVM", {"--docker-sock", ourSocket}, {.ignoreTerm = true});
  // This path is written loosely and normalises through cleanPath to our socket, so it counts.
  pid_t loose = runners.start("TessalVM", {"--cpus", "2", "--docker-sock", fake.root().string() + "/./x/../relay.sock"});
  pid_t otherHomes = runners.start("TessalVM", {"--docker-sock", relaySocketPath(otherHome.places()).string()});
  pid_t noSocket = runners.start("TessalVM", {"--cpus", "2"});
  pid_t excluded = runners.start("TessalVM", {"--docker-sock", ourSocket});

  auto began = std::chrono::steady_clock::now();
  int found = testing::runTask(orphan_vm_reaper::reap(**scheduler, processes, excluded, ourSocket, Cancel()));
  auto took = std::chrono::steady_clock::now() - began;
  // The stubborn runner ignores TERM and is only killed after the reap's wait, hence at least 2 s.
  EXPECT_EQ(found, 2);  // the stubborn one and the one on our socket written loosely
  EXPECT_GE(took, 2s);
  // The reap ended once its runners were gone.
  EXPECT_TRUE(testing::StandIns::ended(stubborn));
  EXPECT_EQ(runners.fate(stubborn), "KILL");
  EXPECT_EQ(runners.fate(loose), "TERM");
  // Runners on another socket, without a socket, or excluded were untouched and are still there
  // for the test to end.
  for (pid_t pid : {otherHomes, noSocket, excluded}) EXPECT_EQ(runners.endNow(pid), "USR1");

  // A second reap finds nothing left on our socket.
  auto none = testing::runTask(orphan_vm_reaper::reap(**scheduler, processes, std::nullopt, ourSocket, Cancel()));
  EXPECT_EQ(none, 0);
}

// As root: a runner of another user on this home's socket is no orphan of
// this app, neither at the start nor at a reap.
TEST_F(VMManagerPeerTest, AnotherUsersRunnerOnOurSocketRunsOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  auto scheduler = QtScheduler::create();
  ASSERT_TRUE(scheduler);
  auto ourSocket = cleanPath(relay().string());
  testing::StandIns runners;
  // Runs as uid 65534, so it belongs to another user and is never counted as an orphan.
  pid_t theirs = runners.start("TessalVM", {"--docker-sock", ourSocket}, {.user = 65534});
  EXPECT_TRUE(orphan_vm_reaper::orphanPIDs(processes, std::nullopt, ourSocket).empty());
  EXPECT_EQ(testing::runTask(orphan_vm_reaper::reap(**scheduler, processes, std::nullopt, ourSocket, Cancel())), 0);
  EXPECT_EQ(runners.endNow(theirs), "USR1");
}

// The real runner comes up, writes the lease file, and the gateway is the guest's address with
// last part 1.
TEST_F(VMManagerPeerTest, TheRealRunnerComesUpAndRecordsTheGuest) {
  fs::copy_file(TESSAL_VM_BIN, helpers() / "TessalVM");
  auto qt = QtScheduler::create();
  ASSERT_TRUE(qt);
  auto vm = make(**qt);
  vm->start();
  ASSERT_EQ(vm->state().kind, VMState::starting) << vm->state().message;
  bool up = QTest::qWaitFor([&] { return vm->state().kind != VMState::starting; }, 30000);
  ASSERT_TRUE(up);
  ASSERT_EQ(vm->state().kind, VMState::running)
      << vm->state().message << testsupport::readText(fake.places().appFolder() / "vm.log");
  ASSERT_TRUE(QTest::qWaitFor([&] { return vm->guestIPAddress().has_value(); }, 10000));
  auto guest = *vm->guestIPAddress();
  EXPECT_EQ(vm->hostGatewayIP(), guest.substr(0, guest.rfind('.')) + ".1");
  pid_t pid = vm->pid();
  vm->stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone(pid); }, 10000));
}

TEST_F(VMManagerPeerTest, TheRealRunnerRelaysInThePrivateRuntimeFolder) {
  fs::copy_file(TESSAL_VM_BIN, helpers() / "TessalVM");
  const auto runtime = fake.root() / "runtime";
  fs::create_directory(runtime);
  auto qt = QtScheduler::create();
  ASSERT_TRUE(qt);
  // A runtime folder moves the default relay into runtime/tessal/docker.sock.
  auto vm = make(**qt, Places(fake.places().home(), fake.places().bundle(), runtime), std::nullopt);
  const auto folder = runtime / "tessal";
  EXPECT_EQ(vm->dockerSocketPath(), (folder / "docker.sock").string());
  // Only root can plant a folder owned by uid 65534. ensureRelayFolder rejects it and no runner is
  // launched.
  if (::geteuid() == 0) {
    // Another user's folder in its place: no runner is started.
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    vm->start();
    EXPECT_EQ(vm->state(),
              (VMState{VMState::failed, "The folder of the Docker relay socket is not usable: mkdir " + folder.string() + ": owned by uid 65534"}));
    EXPECT_EQ(vm->pid(), 0);
    fs::remove(folder);
  }
  vm->start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return vm->state().kind != VMState::starting; }, 30000));
  ASSERT_EQ(vm->state().kind, VMState::running)
      << vm->state().message << testsupport::readText(fake.places().appFolder() / "vm.log");
  // The relay folder that was made is private to its owner (0700).
  EXPECT_EQ(testing::modeOf(folder), 0700u);
  pid_t pid = vm->pid();
  vm->stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone(pid); }, 10000));
}

}  // namespace
}  // namespace tessal::app
