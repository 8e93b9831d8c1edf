#pragma once
// Stand-ins for agents and VM runners that an earlier app left running: a
// copy of cat under the program's name, where a bundle keeps its programs
// ("Tessal.app/Contents/Helpers"), given the arguments the test names,
// blocked on opening a fifo no one writes. So it waits without a child of
// its own until a signal ends it, and its command line is exactly the
// test's. Copy and fifo lie in a folder anyone may enter, so a stand-in may
// run as another user too (root only, through setpriv). Whatever is left
// runs until the set goes, then is killed and reaped.

#include <QTest>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/process_table.h"
#include "common/process.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::app::testing {

struct StandInOptions {
  bool ignoreTerm = false;    // SIGTERM leaves it running
  std::optional<uid_t> user;  // runs as this user (and its group of the same number)
};

class StandIns {
 public:
  StandIns() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    fifo_ = dir_.path() / "never-written";
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0666), 0);
    ::chmod(fifo_.c_str(), 0666);
  }
  ~StandIns() {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // Starts `name` (e.g. "tessal-agent") with these arguments after the
  // program name; returns once it runs as that program. 0 when it did not.
  pid_t start(const std::string& name, const std::vector<std::string>& args, StandInOptions options = {}) {
    const auto copy = dir_.path() / "Tessal.app/Contents/Helpers" / name;
    if (!std::filesystem::exists(copy)) {
      std::filesystem::create_directories(copy.parent_path());
      for (auto folder = copy.parent_path(); folder != dir_.path(); folder = folder.parent_path()) {
        ::chmod(folder.c_str(), 0755);
      }
      std::filesystem::copy_file("/bin/cat", copy);
    }
    std::vector<std::string> argv{copy.string(), "--", fifo_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (options.ignoreTerm) argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' TERM; exec \"$0\" \"$@\""});
    if (options.user) {
      const std::string id = std::to_string(*options.user);
      argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    auto pid = startProcess(argv, {});
    EXPECT_TRUE(pid) << pid.error().message();
    if (!pid) return 0;
    started_.push_back(*pid);
    // Until its exec is done it is not yet the stand-in.
    bool running = QTest::qWaitFor(
        [&] {
          auto line = ProcessTable::system().arguments(*pid);
          return ProcessTable::system().executablePath(*pid) == copy.string() && line && line->front() == copy.string();
        },
        static_cast<int>(testsupport::scaled(std::chrono::seconds(10)).count()));
    EXPECT_TRUE(running) << name << " did not start";
    return running ? *pid : 0;
  }

  // Whether it has ended (it stays a zombie until fate reaps it).
  static bool ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  // Waits (bounded) for its end and says how: the signal ("TERM", "KILL"),
  // "exit N", or "running" when it did not end.
  std::string fate(pid_t pid) {
    if (!QTest::qWaitFor([&] { return ended(pid); }, static_cast<int>(testsupport::scaled(std::chrono::seconds(10)).count()))) {
      return "running";
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return "not a child";
    std::erase(started_, pid);
    if (WIFSIGNALED(status)) return ::sigabbrev_np(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
  }

  // Ends it with SIGUSR1 and says how it ended: the first fatal signal sent
  // to a process decides its end, so "USR1" means nothing ended it before.
  std::string endNow(pid_t pid) {
    ::kill(pid, SIGUSR1);
    return fate(pid);
  }

 private:
  testsupport::TempDir dir_;
  std::filesystem::path fifo_;
  std::vector<pid_t> started_;
};

}  // namespace tessal::app::testing
