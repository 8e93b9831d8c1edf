#pragma once
// A test's step run in a forked child, where it may change user, groups or
// mounts without touching the test's own process: the child ends at once
// with the status the step returns (std::_Exit, so nothing of the test runs
// twice). Header-only.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace tessal::testsupport {

// The step's status; -1 when there was no child or it did not exit.
inline int exitStatusInChild(const std::function<int()>& step) {
  const pid_t pid = ::fork();
  if (pid == 0) std::_Exit(step());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tessal::testsupport
