#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "common/unique_fd.h"
#include "tests/support/program_runner.h"

namespace tessal {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CapturesOutputAndExitStatus) {
  auto r = runProcess({"sh", "-c", "echo out; echo err >&2; exit 3"}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->output, "out\n");
  EXPECT_EQ(r->errorOutput, "err\n");
  EXPECT_EQ(r->exitStatus().error().message(), "exit status 3");

  auto combined = runProcess({"sh", "-c", "echo out; echo err >&2"}, {.combineOutput = true});
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->output, "out\nerr\n");
  EXPECT_TRUE(combined->exitStatus());
}

TEST(RunProcess, EnvironmentAddsAndReplaces) {
  ::setenv("TESSAL_PROCESS_TEST", "old", 1);
  auto r = runProcess({"sh", "-c", "echo $TESSAL_PROCESS_TEST-$TESSAL_PROCESS_EXTRA"},
                      {.env = {{"TESSAL_PROCESS_TEST", "new"}, {"TESSAL_PROCESS_EXTRA", "x"}}});
  ::unsetenv("TESSAL_PROCESS_TEST");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "new-x\n");
}

TEST(RunProcess, ProgramThatCannotStart) {
  auto missing = runProcess({"tessal-no-such-program"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(exec: "tessal-no-such-program": executable file not found in $PATH)");
  auto path = runProcess({"/nonexistent/tool"}, {});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "fork/exec /nonexistent/tool: no such file or directory");
}

TEST(RunProcess, DeadlineAndStopKillTheChild) {
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess({"sleep", "30"}, {.timeout = 200ms});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitStatus().error().message(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  auto stopped = runProcess({"sleep", "30"}, {}, source.get_token());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->signal, SIGKILL);
}

// A daemon that keeps the output pipe open must not hold up the caller.
TEST(RunProcess, ReturnsWhenTheChildExitsDespiteAGrandchildHoldingTheOutput) {
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess({"sh", "-c", "sleep 30 & echo $!"}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  const int grandchild = std::stoi(r->output);
  ::kill(grandchild, SIGKILL);
}


TEST(RunProcess, InputReachesTheChild) {
  ProcessOptions options;
  options.input = "line one\nline two\n";
  auto run = runProcess({"cat"}, options);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->output, "line one\nline two\n");
  EXPECT_TRUE(run->exitStatus());
}

TEST(RunProcess, ChildThatIgnoresItsInputCannotEndTheCaller) {
  // Far more than a pipe holds, to a child that never reads: the write
  // fails with EPIPE, and SIGPIPE (default disposition here) must not
  // reach this process.
  ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  ProcessOptions options;
  options.input = std::string(1 << 20, 'x');
  auto run = runProcess({"sh", "-c", "exec 0<&-; echo done"}, options);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->output, "done\n");
}

TEST(StartProcess, RunsUntilSignalled) {
  auto pid = startProcess({"sleep", "30"}, {{"EXTRA", "1"}});
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), 0);  // still running
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  auto missing = startProcess({"/nonexistent/tool"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/tool: no such file or directory");
}

// A child gets standard input, output and error, and none of the caller's
// other descriptors: not one the caller got from whatever started it
// without close-on-exec. The shell lists its own table while ls runs
// beside it (`; exit` keeps the shell from becoming ls; a redirection goes
// with ls into a subshell, or the shell would hold it meanwhile).
TEST(Spawning, TheChildHoldsOnlyTheStandardDescriptors) {
  UniqueFd inherited(::open("/dev/null", O_RDONLY));  // as a launcher leaves it: no close-on-exec
  ASSERT_TRUE(inherited);
  ASSERT_EQ(::dup2(inherited.get(), 251), 251);
  UniqueFd high(251);
  const std::string listing = "ls /proc/$$/fd";

  auto ran = runProcess({"sh", "-c", listing + "; exit 0"}, {});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->output, "0\n1\n2\n") << "run";
  auto fed = runProcess({"sh", "-c", listing + "; exit 0"}, {.input = "x"});
  ASSERT_TRUE(fed) << fed.error().message();
  EXPECT_EQ(fed->output, "0\n1\n2\n") << "run with input";

  testsupport::TempDir dir;
  const auto listed = dir.path() / "listed";
  auto started = startProcess({"sh", "-c", "(" + listing + ") > \"$0\"; exit 0", listed.string()}, {});
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(::waitpid(*started, nullptr, 0), *started);
  EXPECT_EQ(testsupport::readText(listed), "0\n1\n2\n") << "started";
}

}  // namespace
}  // namespace tessal
