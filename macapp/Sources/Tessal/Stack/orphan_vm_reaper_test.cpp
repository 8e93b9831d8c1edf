#include "Stack/orphan_vm_reaper.h"

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/app/fake_scheduler.h"
#include "tests/support/app/fixed_process_table.h"
#include "tests/support/eventually.h"

namespace tessal::app {
namespace {

using testing::FixedTable;
using Args = std::vector<std::string>;

TEST(OrphanVMReaperTest, RunnerRule) {
  const std::string socket = "/run/user/1000/tessal/docker.sock";
  const std::string bundle = "/x/Tessal.app/Contents/Helpers/TessalVM";
  struct Case {
    const char* name;
    FixedTable::Entry entry;
    std::string ourSocket;
    bool runner;
  };
  const Case cases[] = {
      {"in a bundle, our socket", {bundle, "TessalVM", Args{"TessalVM", "--docker-sock", socket}}, socket, true},
      // Another home's runner, or another user's, lies in a bundle too.
      {"in a bundle, no socket", {bundle, "TessalVM", Args{"TessalVM"}}, socket, false},
      {"in a bundle, another home's socket", {bundle, "TessalVM", Args{"TessalVM", "--docker-sock", "/home/b/run/docker.sock"}}, socket, false},
      {"elsewhere, our socket", {"/opt/TessalVM", "TessalVM", Args{"TessalVM", "--docker-sock", socket}}, socket, true},
      {"elsewhere, our socket written loosely", {"/opt/TessalVM", "TessalVM",
        Args{"TessalVM", "--docker-sock", "/run/user/1000/./x/../tessal//docker.sock"}}, socket, true},
      {"elsewhere, another socket", {"/opt/TessalVM", "TessalVM", Args{"TessalVM", "--docker-sock", "/tmp/other.sock"}}, socket, false},
      {"elsewhere, --docker-sock last", {"/opt/TessalVM", "TessalVM", Args{"TessalVM", "--docker-sock"}}, socket, false},
      {"no socket of ours known", {bundle, "TessalVM", Args{"TessalVM", "--docker-sock", ""}}, "", false},
      {"elsewhere, arguments unreadable", {"/opt/TessalVM", "TessalVM", std::nullopt}, socket, false},
      {"other program with our socket", {"/usr/bin/qemu", "qemu", Args{"qemu", "--docker-sock", socket}}, socket, false},
      {"bundle path not at the end", {bundle + "2", "TessalVM2", Args{"x", "--docker-sock", socket}}, socket, false},
      {"a script named TessalVM, our socket", {"/bin/sh", "TessalVM", Args{"/bin/sh", "TessalVM", "--docker-sock", socket}}, socket, false},
      {"path unreadable, named TessalVM, our socket", {std::nullopt, "TessalVM", Args{"TessalVM", "--docker-sock", socket}}, socket, true},
      {"path unreadable, other name", {std::nullopt, "sleep", Args{"TessalVM", "--docker-sock", socket}}, socket, false},
      {"nothing readable", {std::nullopt, std::nullopt, std::nullopt}, socket, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedTable table;
    table.entries[100] = c.entry;
    EXPECT_EQ(orphan_vm_reaper::isTessalVM(table, 100, c.ourSocket), c.runner);
  }
}

// A runner on our socket counts only when it runs as this user, by its real
// and its effective id: as root, the app must leave other users' runners be.
TEST(OrphanVMReaperTest, OnlyThisUsersRunnersAndNeverIdsZeroOneOrTheExcluded) {
  const std::string socket = "/run/user/1000/tessal/docker.sock";
  const uid_t self = ::geteuid();
  const uid_t other = self == 65534 ? 65533 : 65534;
  FixedTable::Entry runner{"/x/Tessal.app/Contents/Helpers/TessalVM", "TessalVM", Args{"TessalVM", "--docker-sock", socket}};
  FixedTable table;
  for (pid_t pid : {0, 1, 7, 8}) table.entries[pid] = runner;
  auto as = [&](std::optional<ProcessTable::UserIds> ids) {
    auto entry = runner;
    entry.ids = ids;
    return entry;
  };
  table.entries[9] = as(ProcessTable::UserIds{other, other});
  table.entries[10] = as(ProcessTable::UserIds{other, self});  // another user's program that gained our id
  table.entries[11] = as(ProcessTable::UserIds{self, other});  // ours, running as another user
  table.entries[12] = as(std::nullopt);                         // ended during the scan
  table.entries[13] = {"/bin/sleep", "sleep", Args{"sleep"}};
  EXPECT_EQ(orphan_vm_reaper::orphanPIDs(table, std::nullopt, socket), (std::vector<pid_t>{7, 8}));
  EXPECT_EQ(orphan_vm_reaper::orphanPIDs(table, 8, socket), (std::vector<pid_t>{7}));
}

// A child that waits for signals, with SIGTERM blocked when asked (set
// before the fork, so no SIGTERM can come before it holds).
pid_t waitingChild(bool blockTerm) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (blockTerm) pthread_sigmask(SIG_BLOCK, &term, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  if (blockTerm) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pid;
}

// A waiting child under the given id, which must be free (root only).
pid_t waitingChildAt(pid_t id) {
  pid_t ids[1] = {id};
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(ids);
  args.set_tid_size = 1;
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    for (;;) ::pause();
  }
  return static_cast<pid_t>(pid);
}

// How a child ended: "killed by TERM", "exited"; "running" when it has not.
std::string fate(pid_t pid, bool wait = false) {
  int status = 0;
  pid_t got = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
  if (got == 0) return "running";
  if (got != pid) return "not our child";
  return WIFSIGNALED(status) ? std::string("killed by ") + ::sigabbrev_np(WTERMSIG(status)) : "exited";
}

// Ends a child with SIGUSR1 and tells how it ended: the first fatal signal
// sent to a process decides its end, so "killed by USR1" means nobody else
// killed it before.
std::string endChild(pid_t pid) {
  ::kill(pid, SIGUSR1);
  return fate(pid, true);
}

const std::string kSocket = "/run/user/1000/tessal/docker.sock";
const FixedTable::Entry kRunner{"/x/Tessal.app/Contents/Helpers/TessalVM", "TessalVM",
                                Args{"TessalVM", "--docker-sock", kSocket}};

// A reap on virtual time of one real child that the table calls a runner.
class OrphanVMReapTest : public ::testing::Test {
 protected:
  // Starts the child, then the reap, up to its scan and SIGTERM.
  Task<int> reapChild(bool blockTerm, Cancel cancel = Cancel()) {
    runner = waitingChild(blockTerm);
    EXPECT_GT(runner, 0);
    table.entries[runner] = kRunner;
    auto reaped = orphan_vm_reaper::reap(scheduler, table, std::nullopt, kSocket, std::move(cancel));
    scheduler.runPending();
    return reaped;
  }

  testing::FakeScheduler scheduler;
  FixedTable table;
  pid_t runner = 0;
};

// The runner ends on SIGTERM in the grace and its id goes to a new process:
// nothing after the SIGTERM reaches the process now under its id (which the
// table still calls a runner).
TEST_F(OrphanVMReapTest, AnIdReusedDuringTheGraceIsNeverSignalled) {
  ASSERT_EQ(::geteuid(), 0u) << "choosing a process id needs root";
  auto reaped = reapChild(false);
  std::string ended;
  ASSERT_TRUE(testsupport::eventually([&] { return (ended = fate(runner)) != "running"; })) << "no SIGTERM came";
  ASSERT_EQ(ended, "killed by TERM");

  pid_t newcomer = waitingChildAt(runner);
  ASSERT_EQ(newcomer, runner) << "clone3 with set_tid: " << std::strerror(errno);
  scheduler.advance(std::chrono::seconds(3));
  ASSERT_TRUE(reaped.done());
  EXPECT_EQ(endChild(newcomer), "killed by USR1");
}

TEST_F(OrphanVMReapTest, ACancelDuringTheGraceSendsNoSIGKILL) {
  Cancel cancel;
  auto reaped = reapChild(true, cancel);  // outlives its SIGTERM
  cancel.cancel();
  scheduler.advance(std::chrono::seconds(3));
  ASSERT_TRUE(reaped.done());
  EXPECT_EQ(endChild(runner), "killed by USR1");
}

// One that outlives its SIGTERM gets SIGKILL after the grace, and the reap
// ends only once it is gone.
TEST_F(OrphanVMReapTest, AStubbornRunnerIsKilledAndTheReapEndsOnceItIsGone) {
  auto reaped = reapChild(true);
  scheduler.advance(std::chrono::milliseconds(1900));
  EXPECT_FALSE(reaped.done());
  EXPECT_EQ(fate(runner), "running");
  scheduler.advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(reaped.done());
  EXPECT_EQ(fate(runner), "killed by KILL");
}

}  // namespace
}  // namespace tessal::app
