#include "Platform/owner_authenticator.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <filesystem>
#include <optional>
#include <string>

#include "Core/qt_scheduler.h"
#include "tests/support/app/child_programs.h"
#include "tests/support/app/run_task.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using Kind = OwnerAuthOutcome::Kind;
using testing::runTask;
using testing::ScopedEnv;
using testsupport::readText;
using testsupport::writeText;

// A real scheduler, a policy file and a folder for a pkcheck stand-in, given
// to the authenticator in place of the system's, which writes its arguments
// to "args" and, as a second witness of the process it was asked about, its
// parent's pid, start time and uid to "subject".
class OwnerAuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = QtScheduler::create();
    ASSERT_TRUE(made);
    scheduler_ = std::move(*made);
    fs::create_directories(bin_);
    writeText(policy_, "<policyconfig/>\n");
  }

  void pkcheck(std::string_view ending) {
    writeText(bin_ / "pkcheck", "#!/bin/sh\necho \"$*\" > " + (dir_.path() / "args").string() +
                                    "\necho \"$PPID,$(cut -d' ' -f22 /proc/$PPID/stat),$(id -u)\" > " +
                                    (dir_.path() / "subject").string() + "\n" + std::string(ending) + "\n");
    fs::permissions(bin_ / "pkcheck", fs::perms::owner_all);
  }

  // As a user other than root unless told: the suite may run as root.
  OwnerAuthOutcome authenticate(OwnerAuthAction action = OwnerAuthAction::leaveAccount, uid_t user = kUser) {
    PolkitAuthenticator authenticator(*scheduler_, policy_, bin_ / "pkcheck", user);
    return runTask(authenticator.authenticate(action));
  }

  bool pkcheckRan() const { return fs::exists(dir_.path() / "args"); }

  static constexpr uid_t kUser = 1000;

  testsupport::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path policy_ = dir_.path() / "tessalapp.macapp.policy";
  std::unique_ptr<QtScheduler> scheduler_;
};

TEST_F(OwnerAuthenticatorTest, OutcomesOfPkcheckAndOfWhatIsMissing) {
  const QString noAgent = "Can't confirm it's you: no polkit authentication agent is running.";
  const QString noAnswer = "Can't confirm it's you: the polkit service did not answer.";
  struct Row {
    const char* name;
    std::optional<std::string_view> ending;  // none: no pkcheck
    bool policy;
    OwnerAuthOutcome expected;
  } rows[] = {
      {"authorised", "exit 0", true, {Kind::authorised, {}}},
      {"not authorised", "exit 1", true, {Kind::refused, {}}},
      {"dismissed", "exit 3", true, {Kind::refused, {}}},
      {"no agent", "exit 2", true, {Kind::unavailable, noAgent}},
      {"exit 127", "exit 127", true, {Kind::unavailable, noAnswer}},
      {"terminated", "kill -TERM $$", true, {Kind::unavailable, noAnswer}},
      // Signal 1 is no exit status 1: a hang-up is no refusal.
      {"hung up", "kill -HUP $$", true, {Kind::unavailable, noAnswer}},
      {"no pkcheck", std::nullopt, true,
       {Kind::unavailable, "Can't confirm it's you: polkit (pkcheck) is not installed."}},
      {"no policy", "exit 0", false,
       {Kind::unavailable,
        "Can't confirm it's you: Tessal's polkit actions are not installed. Set up the background helper first."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(bin_ / "pkcheck");
    fs::remove(dir_.path() / "args");
    if (row.ending) pkcheck(*row.ending);
    if (row.policy) {
      writeText(policy_, "<policyconfig/>\n");
    } else {
      fs::remove(policy_);
    }
    OwnerAuthOutcome got = authenticate();
    EXPECT_EQ(got.kind, row.expected.kind);
    EXPECT_EQ(got.message.toStdString(), row.expected.message.toStdString());
    EXPECT_EQ(pkcheckRan(), row.ending && row.policy);
    // Polkit grants root every action: root passes whatever polkit would
    // say, or where it cannot answer, without asking it.
    fs::remove(dir_.path() / "args");
    EXPECT_EQ(authenticate(OwnerAuthAction::clearLeftovers, 0), (OwnerAuthOutcome{Kind::authorised, {}}));
    EXPECT_FALSE(pkcheckRan());
  }
}

TEST_F(OwnerAuthenticatorTest, AsksAboutThisProcessByPidStartTimeAndUid) {
  pkcheck("exit 0");
  for (auto [action, id] : {std::pair{OwnerAuthAction::clearLeftovers, "tessalapp.macapp.clear-leftovers"},
                            std::pair{OwnerAuthAction::leaveAccount, "tessalapp.macapp.leave-account"}}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(authenticate(action).kind, Kind::authorised);
    std::string subject = readText(dir_.path() / "subject");
    ASSERT_FALSE(subject.empty());
    subject.pop_back();  // the newline
    EXPECT_EQ(readText(dir_.path() / "args"),
              std::string("--action-id ") + id + " --process " + subject + " --allow-user-interaction\n");
  }
}

TEST_F(OwnerAuthenticatorTest, TheEventLoopRunsWhileTheOwnerAnswers) {
  // pkcheck says yes only once the main thread has made "go"; a blocked
  // event loop would leave it to give up and refuse.
  const fs::path go = dir_.path() / "go";
  pkcheck("i=0; while [ ! -e " + go.string() + " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; [ -e " +
          go.string() + " ]");
  QTimer::singleShot(0, [&] { writeText(go, ""); });
  EXPECT_EQ(authenticate().kind, Kind::authorised);
}

TEST_F(OwnerAuthenticatorTest, APkcheckPlantedOnPathIsNeverRun) {
  const fs::path planted = dir_.path() / "planted";
  fs::create_directories(planted);
  testing::writeExecutable(planted / "pkcheck", "#!/bin/sh\ntouch " + (dir_.path() / "planted-ran").string() + "\n");
  ScopedEnv plantedFirst("PATH", (planted.string() + ":/usr/bin:/bin").c_str());

  // The one path given answers, with or without a pkcheck early on PATH;
  // where there is none, nothing else is asked.
  pkcheck("exit 1");
  EXPECT_EQ(authenticate().kind, Kind::refused);
  EXPECT_TRUE(pkcheckRan());
  fs::remove(bin_ / "pkcheck");
  const OwnerAuthOutcome missing = authenticate();
  EXPECT_EQ(missing.kind, Kind::unavailable);
  EXPECT_EQ(missing.message.toStdString(), "Can't confirm it's you: polkit (pkcheck) is not installed.");
  EXPECT_FALSE(fs::exists(dir_.path() / "planted-ran"));
}

}  // namespace
}  // namespace tessal::app
