/*
 * Checks that DockerCLI::run refuses a Docker host before the tool starts when its unix socket is
 * served by another user or lies where another user could replace it, and otherwise hands the tool
 * the checked host. Each case uses /bin/sh as the tool and echoes DOCKER_HOST. The output
 * therefore shows exactly which host reached the child, and empty output shows the child never
 * ran. The first test changes the process-wide DOCKER_HOST and unsets it at the end. The cases
 * involving another user's server, folder or link need root.
 */
#include "agent/internal/runtime/compose/docker_host.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/runtime/compose/docker_cli.h"
#include "tests/support/foreign_unix_server.h"
#include "tests/support/program_runner.h"

namespace tessal::compose {
namespace {

using testsupport::ForeignUnixServer;
using ::testing::Each;
using ::testing::SizeIs;

// The socket is served by this process, so the server check sees this user's uid. It is never
// accepted on: a connection made by the check waits in the backlog of 4.
UniqueFd listenAt(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

TEST(DockerHostTest, TheToolRunsOnlyAgainstAServerOfThisUserOrRoot) {
  if (!ForeignUnixServer::available()) GTEST_SKIP() << "serving a socket as another user needs root";
  ForeignUnixServer foreign;
  ASSERT_TRUE(foreign.listening());
  testsupport::TempDir dir;
  const auto ownSocket = dir.path() / "own.sock";
  auto own = listenAt(ownSocket);
  const std::string foreignHost = "unix://" + foreign.socketPath().string();
  const std::string ownHost = "unix://" + ownSocket.string();

  struct Row {
    const char* name;
    std::string configured;
    std::optional<std::string> inherited;  // the agent's DOCKER_HOST
    std::string toolSees;                  // empty: refused, the tool never runs
  };
  // The third row shows a configured host winning over a foreign inherited one. The last row shows
  // that, with nothing named, the child still receives kDefaultDockerHost set explicitly.
  const Row rows[] = {
      {"configured host of another user", foreignHost, std::nullopt, ""},
      {"inherited host of another user", "", foreignHost, ""},
      {"configured host of ours", ownHost, foreignHost, ownHost},
      {"nothing named: the engine's default, given to the tool", "", std::nullopt, std::string(kDefaultDockerHost)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // checkedDockerHost reads DOCKER_HOST only when the configured host is empty, so every row
    // sets or clears it.
    if (row.inherited) {
      ::setenv("DOCKER_HOST", row.inherited->c_str(), 1);
    } else {
      ::unsetenv("DOCKER_HOST");
    }
    // A default stop token and the default deadline; the check alone decides whether the shell
    // runs.
    auto ran = DockerCLI{.Bin = "/bin/sh", .Host = row.configured}.run({}, {"-c", "echo \"$DOCKER_HOST\""},
                                                                         DockerCLI::Capture::Stdout);
    if (row.toolSees.empty()) {
      ASSERT_FALSE(ran.status);
      // uid 0 here because the test is skipped unless it runs as root, while the foreign server
      // runs as uid 65534.
      EXPECT_EQ(ran.status.error().message(), "unix socket " + foreign.socketPath().string() +
                                                  " is served by uid 65534, not by this user (uid 0) or root");
      EXPECT_EQ(ran.output, "");
    } else {
      EXPECT_TRUE(ran.status) << ran.status.error().message();
      EXPECT_EQ(ran.output, row.toolSees + "\n");
    }
  }
  ::unsetenv("DOCKER_HOST");
  // Two checks reached the planted server; neither sent it a byte.
  auto closed = foreign.closedConnections(2);
  // Only the two refused rows connect to the foreign socket; the third row checks our own socket
  // instead.
  EXPECT_THAT(closed, SizeIs(2));
  EXPECT_THAT(closed, Each(0u));
}

TEST(DockerHostTest, TheSocketMustLieWhereNoOtherUserCanSwapIt) {
  namespace fs = std::filesystem;
  testsupport::TempDir dir;  // ours, 0700, in the sticky /tmp
  const fs::path root = dir.path();
  auto folder = [](const fs::path& path, fs::perms mode) {
    fs::create_directories(path);
    fs::permissions(path, mode);
    return path;
  };
  const auto privateMode = fs::perms::owner_all;
  // Mode 0777 with the sticky bit, like /tmp: others may add entries but not replace ours.
  const auto sharedMode = fs::perms::all | fs::perms::sticky_bit;
  const fs::path priv = folder(root / "private", privateMode);
  const fs::path shared = folder(root / "shared", sharedMode);
  const fs::path inShared = folder(shared / "mine", privateMode);
  const fs::path group = folder(root / "group", fs::perms::owner_all | fs::perms::group_all);
  // World-writable without the sticky bit: anyone may rename or replace what lies in it.
  const fs::path open = folder(root / "open", fs::perms::all);
  const fs::path inOpen = folder(open / "mine", privateMode);
  std::vector<UniqueFd> servers;
  // Each folder holds a socket served by this user, so the server check passes and only the path
  // walk decides the outcome. The socket under "later" does not exist; connect then fails with
  // ENOENT, which the server check lets pass.
  for (const fs::path& f : {priv, shared, inShared, group, inOpen}) servers.push_back(listenAt(f / "docker.sock"));
  // A folder link and two socket links, one absolute and one relative, exercise the walk's
  // following of links.
  fs::create_directory_symlink(priv, root / "alias");
  fs::create_symlink(shared / "docker.sock", priv / "link.sock");
  fs::create_symlink("../shared/docker.sock", priv / "relative.sock");

  auto othersWrite = [](const fs::path& socket, const fs::path& folder) {
    return "unix socket " + socket.string() + ": folder " + folder.string() + " may be written by other users";
  };
  struct Row {
    const char* name;
    fs::path socket;
    std::string refusal;  // empty: accepted
  };
  // The refusal names the folder that fails, not always the socket's own. For the socket under
  // inOpen it is `open`, passed on the way. For links it is `shared`, where the link leads. For
  // the missing "later" folder the walk stops and checks `shared` as the last folder, where the
  // sticky bit is not enough.
  std::vector<Row> rows = {
      {"a private folder", priv / "docker.sock", ""},
      {"a private folder inside a sticky shared one", inShared / "docker.sock", ""},
      {"a private folder reached through a link", root / "alias/docker.sock", ""},
      {"a sticky folder everybody may write", shared / "docker.sock", othersWrite(shared / "docker.sock", shared)},
      {"a folder its group may write", group / "docker.sock", othersWrite(group / "docker.sock", group)},
      {"a private folder inside one everybody may write", inOpen / "docker.sock",
       othersWrite(inOpen / "docker.sock", open)},
      {"a link in a private folder to a socket in a shared one", priv / "link.sock",
       othersWrite(priv / "link.sock", shared)},
      {"a relative link to the same", priv / "relative.sock", othersWrite(priv / "relative.sock", shared)},
      {"nobody listening, in a folder still to be made in a shared one", shared / "later/docker.sock",
       othersWrite(shared / "later/docker.sock", shared)},
  };
  if (::geteuid() == 0) {
    // Mode 0755, so nobody else may write it; only its owner, set next, makes it fail.
    const fs::path theirs = folder(root / "theirs", fs::perms::owner_all | fs::perms::group_read |
                                                         fs::perms::group_exec | fs::perms::others_read |
                                                         fs::perms::others_exec);
    servers.push_back(listenAt(theirs / "docker.sock"));
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const fs::path theirLink = shared / "their.sock";
    // The link leads to our own acceptable socket and sits in the sticky folder. It is refused
    // only because uid 65534 owns it, since a sticky folder lets other users add entries.
    fs::create_symlink(inShared / "docker.sock", theirLink);
    ASSERT_EQ(::lchown(theirLink.c_str(), 65534, 65534), 0);
    const std::string notOurs = " is owned by uid 65534, not by this user (uid 0) or root";
    rows.push_back({"a folder of another user", theirs / "docker.sock",
                    "unix socket " + (theirs / "docker.sock").string() + ": folder " + theirs.string() + notOurs});
    rows.push_back({"another user's link in a sticky folder", theirLink,
                    "unix socket " + theirLink.string() + ": link " + theirLink.string() + notOurs});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string host = "unix://" + row.socket.string();
    auto ran = DockerCLI{.Bin = "/bin/sh", .Host = host}.run({}, {"-c", "echo \"$DOCKER_HOST\""},
                                                             DockerCLI::Capture::Stdout);
    if (row.refusal.empty()) {
      EXPECT_TRUE(ran.status) << ran.status.error().message();
      EXPECT_EQ(ran.output, host + "\n");
    } else {
      ASSERT_FALSE(ran.status);
      EXPECT_EQ(ran.status.error().message(), row.refusal);
      EXPECT_EQ(ran.output, "");
    }
  }
}

}  // namespace
}  // namespace tessal::compose
