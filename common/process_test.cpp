#include "common/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

namespace tessal {
namespace {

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

}  // namespace
}  // namespace tessal
