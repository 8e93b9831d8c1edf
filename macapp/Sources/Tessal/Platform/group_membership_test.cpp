#include "Platform/group_membership.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/private_file_mount.h"
#include "tests/support/child_exit.h"

namespace tessal::app {
namespace {

constexpr gid_t kDockerGid = 106;

TEST(GroupMembershipTest, OnlyAGroupListedButMissingFromTheSessionAwaitsANewLogin) {
  struct Row {
    const char* name;
    GroupFacts facts;
    bool awaits;
    bool inSession;
  } rows[] = {
      {"listed and in the session", {kDockerGid, {1000, 24, kDockerGid}, {1000, 24, kDockerGid}}, false, true},
      {"listed, added since the login", {kDockerGid, {1000, 24}, {1000, kDockerGid, 24}}, true, false},
      {"the user's primary group, the session started with another", {kDockerGid, {1000}, {kDockerGid}}, true, false},
      {"in neither", {kDockerGid, {1000, 24}, {1000, 24}}, false, false},
      {"in the session only (taken out since the login)", {kDockerGid, {1000, kDockerGid}, {1000}}, false, true},
      {"no such group", {std::nullopt, {1000}, {1000}}, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(awaitsNewLogin(row.facts), row.awaits) << row.name;
    EXPECT_EQ(sessionHas(row.facts), row.inSession) << row.name;
  }
}

// As nobody, in a child process with a private mount of a group file that
// lists nobody in docker or not, and with or without the group in its
// session: the facts as the kernel and the system's group lookup give them.
// Exit status 10: awaits a new login, 11: does not, others: no such child.
int nobodyAwaitsNewLogin(bool listed, bool inSession) {
  return testsupport::exitStatusInChild([&] {
    const ::group* existing = ::getgrnam("docker");
    const gid_t docker = existing != nullptr ? existing->gr_gid : 60999;
    std::ifstream in("/etc/group");
    std::ostringstream text;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("docker:")) text << line << '\n';
    }
    text << "docker:x:" << docker << ':' << (listed ? "nobody" : "") << '\n';
    if (!testsupport::mountFilePrivately("/etc/group", text.str())) return 2;
    const gid_t nogroup = 65534;
    if (::setgroups(inSession ? 1 : 0, &docker) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      return 3;
    }
    return awaitsNewLogin(currentGroupFacts("docker")) ? 10 : 11;
  });
}

TEST(GroupMembershipTest, NobodyAsTheSystemLooksItsGroupsUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  struct Row {
    bool listed;
    bool inSession;
    int want;
  } rows[] = {{true, true, 11}, {true, false, 10}, {false, false, 11}};
  for (const Row& row : rows) {
    const int status = nobodyAwaitsNewLogin(row.listed, row.inSession);
    if (status == 2) GTEST_SKIP() << "no private mount of a group file";
    EXPECT_EQ(status, row.want) << "listed " << row.listed << ", in the session " << row.inSession;
  }
}

}  // namespace
}  // namespace tessal::app
