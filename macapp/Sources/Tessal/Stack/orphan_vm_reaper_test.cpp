#include "Stack/orphan_vm_reaper.h"

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "tests/support/app/fake_scheduler.h"
#include "tests/support/eventually.h"

namespace tessal::app {
namespace {

// A process table of fixed entries.
class FixedTable final : public ProcessTable {
 public:
  struct Entry {
    std::optional<std::string> exe;
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> args;
  };
  std::map<pid_t, Entry> entries;

  std::vector<pid_t> allPIDs() const override {
    std::vector<pid_t> out;
    for (const auto& [pid, e] : entries) out.push_back(pid);
    return out;
  }
  std::optional<std::string> executablePath(pid_t pid) const override { return entries.at(pid).exe; }
  std::optional<std::string> processName(pid_t pid) const override { return entries.at(pid).name; }
  std::optional<std::vector<std::string>> arguments(pid_t pid) const override { return entries.at(pid).args; }
};

using Args = std::vector<std::string>;

TEST(OrphanVMReaperTest, RunnerRule) {
  const std::string socket = "/run/user/1000/tessal/docker.sock";
  struct Case {
    const char* name;
    FixedTable::Entry entry;
    std::optional<std::string> ourSocket;
    bool runner;
  };
  const Case cases[] = {
      {"in a bundle, any arguments", {"/x/Tessal.app/Contents/Helpers/TessalVM", "TessalVM", Args{"TessalVM"}}, socket, true},
      {"in a bundle, no socket known", {"/x/Tessal.app/Contents/Helpers/TessalVM", {}, {}}, std::nullopt, true},
      {"elsewhere, our socket", {"/opt/TessalVM", "TessalVM", Args{"TessalVM", "--docker-sock", socket}}, socket, true},
      {"elsewhere, our socket written loosely", {"/opt/TessalVM", "TessalVM",
        Args{"TessalVM", "--docker-sock", "/run/user/1000/./x/../tessal//docker.sock"}}, socket, true},
      {"elsewhere, another socket", {"/opt/TessalVM", "TessalVM", Args{"TessalVM", "--docker-sock", "/tmp/other.sock"}}, socket, false},
      {"elsewhere, --docker-sock last", {"/opt/TessalVM", "TessalVM", Args{"TessalVM", "--docker-sock"}}, socket, false},
      {"elsewhere, no socket known", {"/opt/TessalVM", "TessalVM", Args{"TessalVM", "--docker-sock", socket}}, std::nullopt, false},
      {"elsewhere, arguments unreadable", {"/opt/TessalVM", "TessalVM", std::nullopt}, socket, false},
      {"other program with our socket", {"/usr/bin/qemu", "qemu", Args{"qemu", "--docker-sock", socket}}, socket, false},
      {"bundle path not at the end", {"/x/Tessal.app/Contents/Helpers/TessalVM2", "TessalVM2", Args{"x"}}, socket, false},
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

TEST(OrphanVMReaperTest, IdsZeroAndOneAndTheExcludedAreNeverReported) {
  FixedTable table;
  FixedTable::Entry runner{"/x/Tessal.app/Contents/Helpers/TessalVM", "TessalVM", Args{"TessalVM"}};
  for (pid_t pid : {0, 1, 7, 8}) table.entries[pid] = runner;
  table.entries[9] = {"/bin/sleep", "sleep", Args{"sleep"}};
  EXPECT_EQ(orphan_vm_reaper::orphanPIDs(table, std::nullopt, std::nullopt), (std::vector<pid_t>{7, 8}));
  EXPECT_EQ(orphan_vm_reaper::orphanPIDs(table, 8, std::nullopt), (std::vector<pid_t>{7}));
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

const FixedTable::Entry kRunner{"/x/Tessal.app/Contents/Helpers/TessalVM", "TessalVM", Args{"TessalVM"}};

// The runner ends on SIGTERM in the grace and its id goes to a new process:
// the SIGKILL after the grace goes to the pidfd of the ended runner, never
// to the process now under its id (which the table still calls a runner).
TEST(OrphanVMReaperTest, AnIdReusedDuringTheGraceIsNeverSignalled) {
  ASSERT_EQ(::geteuid(), 0u) << "choosing a process id needs root";
  testing::FakeScheduler scheduler;
  FixedTable table;
  pid_t runner = waitingChild(false);
  ASSERT_GT(runner, 0);
  table.entries[runner] = kRunner;
  auto reaped = orphan_vm_reaper::reap(scheduler, table, std::nullopt, std::nullopt, Cancel());
  scheduler.runPending();  // scan, SIGTERM, into the grace
  std::string ended;
  ASSERT_TRUE(testsupport::eventually([&] { return (ended = fate(runner)) != "running"; })) << "no SIGTERM came";
  ASSERT_EQ(ended, "killed by TERM");

  pid_t newcomer = waitingChildAt(runner);
  ASSERT_EQ(newcomer, runner) << "clone3 with set_tid: " << std::strerror(errno);
  scheduler.advance(std::chrono::seconds(3));
  ASSERT_TRUE(reaped.done());
  EXPECT_EQ(endChild(newcomer), "killed by USR1");
}

TEST(OrphanVMReaperTest, ACancelDuringTheGraceSendsNoSIGKILL) {
  testing::FakeScheduler scheduler;
  FixedTable table;
  pid_t runner = waitingChild(true);  // outlives its SIGTERM
  ASSERT_GT(runner, 0);
  table.entries[runner] = kRunner;
  Cancel cancel;
  auto reaped = orphan_vm_reaper::reap(scheduler, table, std::nullopt, std::nullopt, cancel);
  scheduler.runPending();
  cancel.cancel();
  scheduler.advance(std::chrono::seconds(3));
  ASSERT_TRUE(reaped.done());
  EXPECT_EQ(endChild(runner), "killed by USR1");
}

}  // namespace
}  // namespace tessal::app
