#include "Platform/KeepAwake/systemd_inhibitor.h"

#include <gtest/gtest.h>

#include <QTest>
#include <memory>
#include <sstream>

#include "tests/support/app/child_programs.h"
#include "tests/support/app/own_process_table.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::gone;
using testing::writeExecutable;

// Stand-ins for systemd-inhibit. The holder records its pid and arguments
// and, like the real one, runs the command after the options as its child
// and waits for it. It ignores SIGTERM: only the closed pipe can end it.
class SystemdInhibitorTest : public ::testing::Test {
 protected:
  fs::path standIn(const std::string& body) {
    auto path = tmp.path() / "systemd-inhibit";
    writeExecutable(path, "#!/bin/sh\n" + body + "\n");
    return path;
  }
  fs::path holder() {
    return standIn("trap '' TERM\necho $$ >> \"$(dirname \"$0\")/pids\"\n"
                   "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                   "while [ \"${1#--}\" != \"$1\" ]; do shift; done\n\"$@\"");
  }
  std::vector<pid_t> holderPids() const {
    std::vector<pid_t> pids;
    std::istringstream in(testsupport::readText(tmp.path() / "pids"));
    for (std::string line; std::getline(in, line);) pids.push_back(std::stoi(line));
    return pids;
  }
  testsupport::TempDir tmp;
};

TEST_F(SystemdInhibitorTest, EachHoldIsAHolderThatEndsWhenReleased) {
  auto inhibitor = std::make_unique<SystemdInhibitor>(holder());
  auto first = inhibitor->hold("Tessal is hosting services");
  ASSERT_TRUE(first) << first.error().message();
  auto second = inhibitor->hold("Tessal is hosting services");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*first, 0u);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(testsupport::readText(tmp.path() / "args"),
            "--what=sleep:idle\n--who=Tessal\n--why=Tessal is hosting services\n--mode=block\n/bin/sh\n-c\n"
            "echo held; read -r _; exit 0\n");
  auto pids = holderPids();
  ASSERT_EQ(pids.size(), 2u);

  inhibitor->release(*first);
  inhibitor->release(*first);  // not held any more: nothing
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone(pids[0]); }, 10000));
  EXPECT_FALSE(gone(pids[1]));

  // Going away releases what is still held.
  inhibitor.reset();
  EXPECT_TRUE(QTest::qWaitFor([&] { return gone(pids[1]); }, 10000));
}

TEST_F(SystemdInhibitorTest, AHolderThatTakesNoLockIsAFailureAndEnds) {
  struct Row {
    const char* name;
    std::string body;
    std::string error;
  };
  const Row rows[] = {
      {"logind unreachable", "echo 'Failed to connect to bus: No such file or directory' >&2; exit 1",
       "systemd-inhibit: Failed to connect to bus: No such file or directory"},
      {"ends silently", "exit 1", "systemd-inhibit: ended without taking the lock"},
      {"never answers", "exec sleep 60", "systemd-inhibit: no answer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SystemdInhibitor inhibitor(standIn(row.body), 300ms);
    auto id = inhibitor.hold("Tessal is hosting services");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), row.error);
  }
  // None is left behind, the silent one included (on a busy machine it can
  // be ended before it runs a line, so it is looked for among our children).
  EXPECT_TRUE(QTest::qWaitFor([] { return testing::OwnProcessTable().allPIDs().empty(); }, 10000));

  SystemdInhibitor missing(tmp.path() / "absent");
  auto id = missing.hold("Tessal is hosting services");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("launch " + (tmp.path() / "absent").string() + ": "))
      << id.error().message();
}

// What sleeps the computer besides logind's lock, and the step against it,
// from logind's settings: only an idle action that sleeps or ends the
// session counts; an administrator's file in /etc is changed, and a file
// elsewhere (the system's own, or made at each boot) gets a later drop-in
// in /etc instead of an edit.
TEST(SystemdInhibitorIdleTest, TheIdleActionThatSleepsAndTheStepWhereItIsSet) {
  struct Row {
    const char* name;
    const char* file;
    const char* text;
    std::string step;  // "": nothing obeys the lock alone
  } rows[] = {
      {"suspend in the main file", "etc/systemd/logind.conf", "[Login]\nIdleAction=suspend\n",
       "have an administrator change IdleAction=suspend in /etc/systemd/logind.conf to ignore, logind's default"},
      {"poweroff in an administrator's drop-in", "etc/systemd/logind.conf.d/idle.conf",
       "[Login]\nIdleAction=poweroff\n",
       "have an administrator change IdleAction=poweroff in /etc/systemd/logind.conf.d/idle.conf to ignore, logind's "
       "default"},
      {"hibernate in the system's own drop-in", "usr/lib/systemd/logind.conf.d/50-idle.conf",
       "[Login]\nIdleAction=hibernate\n",
       "have an administrator add a file /etc/systemd/logind.conf.d/99-tessal-idle.conf with the lines [Login] and "
       "IdleAction=ignore (logind's default), which logind reads after the IdleAction=hibernate of "
       "/usr/lib/systemd/logind.conf.d/50-idle.conf"},
      {"one made at boot", "run/systemd/logind.conf.d/zz-idle.conf", "[Login]\nIdleAction=suspend-then-hibernate\n",
       "have an administrator add a file /etc/systemd/logind.conf.d/zz-idle.tessal-idle.conf with the lines [Login] "
       "and IdleAction=ignore (logind's default), which logind reads after the IdleAction=suspend-then-hibernate of "
       "/run/systemd/logind.conf.d/zz-idle.conf"},
      {"lock leaves the computer running", "etc/systemd/logind.conf", "[Login]\nIdleAction=lock\n", ""},
      {"ignore", "usr/lib/systemd/logind.conf.d/50-idle.conf", "[Login]\nIdleAction=ignore\n", ""},
      {"a value logind ignores", "etc/systemd/logind.conf", "[Login]\nIdleAction=Suspend\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir root;
    fs::create_directories((root.path() / row.file).parent_path());
    testsupport::writeText(root.path() / row.file, row.text);
    const SystemdInhibitor inhibitor(std::nullopt, 3s, root.path());
    EXPECT_EQ(inhibitor.awakeStep(), row.step);
    EXPECT_EQ(inhibitor.obeyedBy(), row.step.empty() ? "" : "logind's own idle action");
  }
}

TEST_F(SystemdInhibitorTest, TheRealSystemdInhibitHoldsAnIdleLock) {
  auto program = SystemdInhibitor::usableProgram();
  if (!program) GTEST_SKIP() << "logind is not reachable here (no seats folder or no system bus)";
  // A system bus without logind on it (a container's, for polkit) can hold no lock.
  if (auto asked = testsupport::runProgram({program->string(), "--list", "--no-pager"}, tmp.path()); asked.status != 0) {
    GTEST_SKIP() << "logind does not answer here: " << asked.err;
  }
  SystemdInhibitor inhibitor(*program);
  auto id = inhibitor.hold("Tessal is hosting services");
  ASSERT_TRUE(id) << id.error().message();
  auto listed = [&] {
    auto r = testsupport::runProgram({program->string(), "--list", "--no-pager"}, tmp.path());
    return r.out.find("Tessal is hosting services") != std::string::npos;
  };
  EXPECT_TRUE(listed());
  inhibitor.release(*id);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !listed(); }, 10000));
}

}  // namespace
}  // namespace tessal::app
