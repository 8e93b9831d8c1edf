// The suite's machine-state check (tests/integration/machine_state) on a
// folder of the test's own in place of the machine agent's, with a stand-in
// docker whose one container, tessal-caddy, each case sets before and after
// the suite: the real engine's tessal-caddy is the machine's, or another
// run's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "tests/integration/source_dir.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using ::testing::HasSubstr;

// tessal-caddy as the check reads it, "<run label>|<id> <state> <start>
// <networks>"; empty for no container, nullopt for an engine that can't be
// asked.
using Proxy = std::optional<std::string>;

class MachineStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another user (the case that runs as one) reaches everything but the
    // agent's own folder.
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(folder());
    fs::create_directory(dir_.path() / "state");
    fs::permissions(dir_.path() / "state", fs::perms(0777));
    tt::writeText(dir_.path() / "bin/docker",
                  "#!/bin/sh\n"
                  "[ -f \"$FAKE_PROXY\" ] || exit 1\n"
                  "line=$(cat \"$FAKE_PROXY\")\n"
                  "[ -n \"$line\" ] || exit 0\n"
                  "case \"$1\" in\n"
                  "  ps) id=${line#*|}; echo \"${id%% *}\" ;;\n"
                  "  inspect) echo \"$line\" ;;\n"
                  "esac\n");
    fs::permissions(dir_.path() / "bin/docker", fs::perms(0755));
  }

  fs::path folder() const { return dir_.path() / "machine"; }

  void setProxy(const Proxy& proxy) {
    const fs::path file = dir_.path() / "proxy";
    if (proxy) {
      tt::writeText(file, *proxy);
      fs::permissions(file, fs::perms(0644));
    } else {
      fs::remove(file);
    }
  }

  // `machine_state <step>` with the stand-in first in PATH, as `user`'s
  // numeric id when one is given.
  tt::RunResult run(const char* step, std::optional<uid_t> user = std::nullopt) {
    std::vector<std::string> argv;
    if (user) {
      const std::string id = std::to_string(*user);
      argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    const char* path = std::getenv("PATH");
    for (std::string arg :
         {std::string("env"), "PATH=" + (dir_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
          "FAKE_PROXY=" + (dir_.path() / "proxy").string(), "TESSAL_MACHINE_FOLDER=" + folder().string(),
          std::string("TESSAL_TEST_RUN=this-run"),
          (fs::path(tessal::testing::sourceDir()) / "tests/integration/machine_state").string(), std::string(step),
          (dir_.path() / "state/before").string()}) {
      argv.push_back(arg);
    }
    return tt::runProgram(argv, dir_.path() / "state");
  }

  tt::TempDir dir_;
};

TEST_F(MachineStateTest, JudgesTheProxyByTheRunsLabel) {
  const std::string machine = "|m1 running 2025-01-01T00:00:00Z tessal-edge,";
  struct Row {
    const char* name;
    Proxy before;
    Proxy after;
    const char* fails;  // nullptr: passes
  };
  const Row rows[] = {
      {"no proxy at all", "", "", nullptr},
      {"the machine's proxy stays", machine, machine, nullptr},
      {"the machine's proxy is gone", machine, "", "the machine's own tessal-caddy, there before the suite, is gone"},
      {"the machine's proxy restarted", machine, "|m1 running 2025-02-02T00:00:00Z tessal-edge,", "is gone or changed"},
      {"the machine's proxy taken off its network", machine, "|m1 running 2025-01-01T00:00:00Z ", "gone or changed"},
      {"the machine's proxy replaced by one of this run", machine, "this-run|t1 running 2025-02-02T00:00:00Z x,",
       "gone or changed"},
      {"the engine unreachable after", machine, std::nullopt, "gone or changed"},
      {"a new proxy of this run", "", "this-run|t1 running 2025-02-02T00:00:00Z x,", nullptr},
      {"a new proxy without a run's label", "", "|n1 running 2025-02-02T00:00:00Z x,",
       "a test left tessal-caddy (n1), not labelled tessal.test.run=this-run"},
      {"a new proxy of another run", "", "other-run|o1 running 2025-02-02T00:00:00Z x,", "labelled 'other-run'"},
      {"another run's proxy goes", "other-run|o1 running 2025-02-02T00:00:00Z x,", "", nullptr},
      {"no engine this user may ask", std::nullopt, std::nullopt, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setProxy(row.before);
    auto recorded = run("record");
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    setProxy(row.after);
    auto checked = run("check");
    if (row.fails == nullptr) {
      EXPECT_EQ(checked.status, 0) << checked.err;
    } else {
      EXPECT_EQ(checked.status, 1);
      EXPECT_THAT(checked.err, HasSubstr(row.fails));
    }
  }
}

// A root agent's folder is 0700: a user's suite records and checks what it
// can read around it, and sees a change there.
TEST_F(MachineStateTest, FolderCountsWhatThisUserCanRead) {
  setProxy("");
  const fs::path agent = folder() / "agent";
  fs::create_directory(agent);
  tt::writeText(agent / "agent.db", "one");
  // Root reads every folder, so a user stands in for the suite's; any other
  // user finds a folder of mode 0 as closed as root's.
  std::optional<uid_t> user;
  if (::geteuid() == 0) {
    user = 65534;
    ASSERT_EQ(::chmod(agent.c_str(), 0700), 0);
  } else {
    ASSERT_EQ(::chmod(agent.c_str(), 0), 0);
  }
  auto recorded = run("record", user);
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_THAT(recorded.out, HasSubstr("recorded " + folder().string() + " (2)"));
  auto same = run("check", user);
  EXPECT_EQ(same.status, 0) << same.err;

  tt::writeText(folder() / "left-by-a-test", "");
  auto changed = run("check", user);
  EXPECT_EQ(changed.status, 1);
  EXPECT_THAT(changed.err, HasSubstr("a test changed " + folder().string()));
  EXPECT_THAT(changed.err, HasSubstr("left-by-a-test"));
  ASSERT_EQ(::chmod(agent.c_str(), 0700), 0);
}

}  // namespace
