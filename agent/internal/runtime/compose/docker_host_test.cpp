#include "agent/internal/runtime/compose/docker_host.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "agent/internal/runtime/compose/docker_cli.h"
#include "tests/support/foreign_unix_server.h"
#include "tests/support/program_runner.h"

namespace tessal::compose {
namespace {

using testsupport::ForeignUnixServer;
using ::testing::Each;
using ::testing::SizeIs;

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
  const Row rows[] = {
      {"configured host of another user", foreignHost, std::nullopt, ""},
      {"inherited host of another user", "", foreignHost, ""},
      {"configured host of ours", ownHost, foreignHost, ownHost},
      {"nothing named: the engine's default, given to the tool", "", std::nullopt, std::string(kDefaultDockerHost)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.inherited) {
      ::setenv("DOCKER_HOST", row.inherited->c_str(), 1);
    } else {
      ::unsetenv("DOCKER_HOST");
    }
    auto ran = DockerCLI{.Bin = "/bin/sh", .Host = row.configured}.run({}, {"-c", "echo \"$DOCKER_HOST\""},
                                                                         DockerCLI::Capture::Stdout);
    if (row.toolSees.empty()) {
      ASSERT_FALSE(ran.status);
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
  EXPECT_THAT(closed, SizeIs(2));
  EXPECT_THAT(closed, Each(0u));
}

}  // namespace
}  // namespace tessal::compose
