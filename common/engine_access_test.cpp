/*
 * Checks each way engine access is decided: errno classification, the daemon's executable bit, a
 * real Unix socket in each state, and a socket the kernel refuses to another user. It also checks
 * that each non-usable access maps to its own runner exit status and error sentinel and back
 * again. The socket test builds the socket step by step, so the missing file, the bound-only
 * socket and the listening socket are each checked in turn.
 */
#include "common/engine_access.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/unique_fd.h"
#include "tests/support/program_runner.h"
#include "tests/support/refused_engine.h"

namespace tessal {
namespace {

namespace fs = std::filesystem;

TEST(EngineAccessTest, TheConnectsFailureNamesTheCause) {
  struct Row {
    int err;
    bool installed;
    EngineAccess want;
  };
  // Errno 0 is usable whatever installed says; EACCES and EPERM are noPermission with either flag;
  // ENOENT and ECONNREFUSED turn on installed alone.
  for (const Row& row : {Row{0, false, EngineAccess::usable},
                         Row{EACCES, true, EngineAccess::noPermission},
                         Row{EPERM, false, EngineAccess::noPermission},
                         Row{ENOENT, true, EngineAccess::notRunning},
                         Row{ECONNREFUSED, true, EngineAccess::notRunning},
                         Row{ENOENT, false, EngineAccess::notInstalled},
                         Row{ECONNREFUSED, false, EngineAccess::notInstalled}}) {
    // The errno and the flag are streamed so that a failing row can be told apart.
    EXPECT_EQ(classifyEngineConnect(row.err, row.installed), row.want) << row.err << " " << row.installed;
  }
}

TEST(EngineAccessTest, TheDaemonCountsAsInstalledOnlyAsAnExecutable) {
  testsupport::TempDir dir;
  const std::string bin = dir.path().string();
  const std::array<std::string_view, 1> dirs{bin};
  EXPECT_FALSE(engineInstalled(dirs));
  testsupport::writeText(dir.path() / "dockerd", "#!/bin/sh\n");
  // Readable but not executable: the file being there must not be enough to count as installed.
  fs::permissions(dir.path() / "dockerd", fs::perms::owner_read);
  EXPECT_FALSE(engineInstalled(dirs)) << "not executable";
  fs::permissions(dir.path() / "dockerd", fs::perms::owner_all);
  EXPECT_TRUE(engineInstalled(dirs));
}

TEST(EngineAccessTest, ARealSocketIsUsableAndNoSocketMeansNoEngine) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "engine.sock";
  // With no file at the path the connect fails with ENOENT, which with installed true gives
  // notRunning; the detail carries the path and the lower-case errno text.
  EXPECT_EQ(checkEngine(path.string(), true),
            (EngineCheck{EngineAccess::notRunning, "connect " + path.string() + ": no such file or directory"}));
  EXPECT_EQ(checkEngine(path.string(), false).access, EngineAccess::notInstalled);

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Bound but not listening: a dead engine's leftover socket file.
  EXPECT_EQ(checkEngine(path.string(), true).access, EngineAccess::notRunning);
  // Once listening, the connect succeeds; installed false then has no effect, and the detail is
  // empty.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  EXPECT_EQ(checkEngine(path.string(), false), (EngineCheck{EngineAccess::usable, ""}));
}

// Debian's socket is root:docker 0660: a user outside the group is refused
// by the kernel, and that is told apart from a missing engine.
TEST(EngineAccessTest, AUserOutsideTheSocketsGroupIsRefused) {
  // The refused check connects as another user, so without that ability the test is skipped rather
  // than failed.
  if (!testsupport::RefusedEngine::available()) GTEST_SKIP() << "changing user needs root";
  testsupport::RefusedEngine engine;
  ASSERT_TRUE(engine.listening());
  // The same socket accepts the test's own user, so the refusal below comes from the user and not
  // from the socket.
  EXPECT_EQ(checkEngine(engine.socketPath().string(), true).access, EngineAccess::usable) << "root may";
  const std::string refused = "connect " + engine.socketPath().string() + ": permission denied";
  EXPECT_EQ(engine.checkAsNobody(), (EngineCheck{EngineAccess::noPermission, refused}));
}

TEST(EngineAccessTest, EachCauseHasItsOwnRunnerStatusAboveTheSignals) {
  for (EngineAccess access : {EngineAccess::notInstalled, EngineAccess::notRunning, EngineAccess::noPermission}) {
    const int status = engineExitStatus(access);
    // The test takes 64 as the bound on signal numbers, so no engine status can be mistaken for a
    // signal that the child watcher reports.
    EXPECT_GT(status, 64);
    EXPECT_EQ(engineAccessOfExitStatus(status), access);
    // The sentinel is wrapped in a context first, so the access must still be found one level
    // down.
    EXPECT_EQ(engineAccessOf(wrap("start", Error(*engineAccessError(access)))), access);
  }
  // 0, 1 and the signal numbers 2, 9 and 15 map to none; 1 is also the status given for usable.
  for (int other : {0, 1, 2, 9, 15}) EXPECT_EQ(engineAccessOfExitStatus(other), std::nullopt) << other;
  // Text that only looks like an engine failure carries no sentinel, so it maps to none.
  EXPECT_EQ(engineAccessOf(Error("dial unix /x: connect: refused")), std::nullopt);
}

}  // namespace
}  // namespace tessal
