// scripts/dockerd.sh as a user whom the engine's socket refuses: the
// socket is there, which says nothing of whether an engine serves it, so
// the script names the socket, never a running engine, and starts none.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/integration/source_dir.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;

constexpr const char* kSocket = "/var/run/docker.sock";

TEST(DockerdScriptTest, ASocketThisUserMayNotOpenIsNamedAsASocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  struct stat st {};
  if (::stat(kSocket, &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & S_IWOTH) != 0) {
    GTEST_SKIP() << "no socket at " << kSocket << " that refuses others";
  }
  tt::TempDir scratch;
  const std::string script = (fs::path(tessal::testing::sourceDir()) / "scripts/dockerd.sh").string();
  const auto run = tt::runProgram({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "bash", "-c",
                                   "source \"$1\" && tessal_start_dockerd", "bash", script},
                                  scratch.path());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string said = "bash: Docker's socket is there, but nobody may not use it (" + std::string(kSocket) + " is ";
  EXPECT_EQ(run.err.substr(0, said.size()), said) << run.err;
  EXPECT_EQ(run.err.find("runs"), std::string::npos) << run.err;
}

}  // namespace
