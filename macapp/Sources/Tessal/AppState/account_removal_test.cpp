#include "AppState/account_removal.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>

#include "Models/enrollment_store.h"
#include "AppState/app_state.h"
#include "common/read_file.h"
#include "tests/support/app/app_state_fixture.h"
#include "tests/support/app/cloud_app_state_test.h"
#include "tests/support/app/enrolled_device.h"
#include "tests/support/app/fake_places.h"
#include "tests/support/app/own_process_table.h"
#include "tests/support/app/removal_rig.h"
#include "tests/support/app/scripted_unix_server.h"
#include "tests/support/app/stand_ins.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using namespace AccountRemoval;
using testing::ScriptedUnixServer;
using testing::FakeOwner;
using testing::Rig;
using testing::authorised;
using testing::refused;
using testing::unavailable;
using Kind = StepState::Kind;
namespace fs = std::filesystem;

// A bare HTTP/1.0 200 head with a JSON content type; answer() appends a body to make a whole
// scripted reply.
constexpr const char* kOk = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";

std::string answer(const std::string& body) { return kOk + body; }

// Each change the procedure publishes, as the sheet would see it.
struct Watch {
  std::vector<Step> ran;  // steps in the order they started
  std::vector<double> progress;
  std::vector<QString> details;
  bool markerSeen = false;
  std::optional<std::string> markerWhileRunning;

  void follow(Procedure& p, const Places& places) {
    // last starts as the states at connection time and is mutable, so each change is compared with
    // the one before and a step is recorded each time it enters running.
    QObject::connect(&p, &Procedure::changed, [this, &p, places, last = p.states()]() mutable {
      for (const auto& [step, state] : p.states()) {
        if (state.kind == Kind::running && last[step].kind != Kind::running) ran.push_back(step);
      }
      last = p.states();
      // Only values that differ from the last one kept are recorded, so the vector lists distinct
      // stages, e.g. 0, 0.25, 0.5, 0.75, 1 in the two-step leftovers run.
      if (progress.empty() || progress.back() != p.progress()) progress.push_back(p.progress());
      if (!p.detail().isEmpty() && (details.empty() || details.back() != p.detail())) details.push_back(p.detail());
      if (fs::exists(RemovalMarker::path(places))) {
        markerSeen = true;
        // Only the first marker contents read while the phase is running are kept. This shows what
        // the run wrote, not what is left afterwards.
        if (p.phase().kind == Phase::Kind::running && !markerWhileRunning) {
          markerWhileRunning = readFile(RemovalMarker::path(places)).value_or("");
        }
      }
    });
  }
};

// When one step started and ended, on the virtual clock.
struct StepTimes {
  std::optional<std::chrono::nanoseconds> started, ended;

  // Stamps the first entry into running and the first done with the scheduler's virtual elapsed
  // time. A later rerun of the step moves neither stamp.
  void follow(Procedure& p, Step step, const testing::FakeScheduler& scheduler) {
    QObject::connect(&p, &Procedure::changed, [this, &p, step, &scheduler] {
      auto kind = p.state(step).kind;
      if (kind == Kind::running && !started) started = scheduler.elapsed();
      if (kind == Kind::done && !ended) ended = scheduler.elapsed();
    });
  }
  // Dereferences both stamps, so callers assert first that the step started and ended.
  std::chrono::nanoseconds took() const { return *ended - *started; }
};

// The three phases a run stops in: finished, failed, or paused at the offline choice.
bool settled(const Procedure& p) {
  auto kind = p.phase().kind;
  return kind == Phase::Kind::finished || kind == Phase::Kind::failed || kind == Phase::Kind::offlineChoice;
}

// On virtual time with nothing real to wait for: the loop itself moves the clock.
class AccountRemovalTest : public ::testing::Test {
 protected:
  void drive(const std::function<bool()>& done) {
    // At most 20000 rounds of 100 ms, about 2000 s of virtual time. The clock moves only when the
    // pending work did not finish the run, and the assertion fails a run that never settles.
    for (int i = 0; i < 20000 && !done(); ++i) {
      QCoreApplication::processEvents();
      f_.scheduler.runPending();
      if (!done()) f_.scheduler.advance(100ms);
    }
    ASSERT_TRUE(done());
  }
  std::unique_ptr<Procedure> make(Mode mode, bool resume = false) {
    // With resume true, the procedure runs after construction without any start call, as the
    // resumed tests show.
    return std::make_unique<Procedure>(*f_.state, mode, resume, rig_.services());
  }

  testing::AppStateFixture f_;
  Rig rig_{f_};
};

// Reduces each step's state to its kind, so rows compare without messages.
std::map<Step, Kind> kinds(const Procedure& p) {
  std::map<Step, Kind> out;
  for (const auto& [step, state] : p.states()) out[step] = state.kind;
  return out;
}

// No agent running (no socket) and a computer the account no longer lists.
TEST_F(AccountRemovalTest, EachModeRunsItsStepsInOrder) {
  struct Row {
    Mode mode;
    std::vector<Step> ran;
    std::map<Step, Kind> end;
    bool marker;
  };
  using S = Step;
  // With no agent socket, the two agent steps start and end skipped. In leaveAccount,
  // checkConnection finds the computer gone, so removeFromAccount ends skipped without ever
  // running. The offline mode leaves both cloud steps pending. clearLeftovers runs only
  // stopHosting and deleteData, writes no marker and leaves the auth status unknown.
  const Row rows[] = {
      {Mode::leaveAccount,
       {S::checkConnection, S::uninstallApps, S::removeAddresses, S::stopHosting, S::deleteData, S::signOut},
       {{S::checkConnection, Kind::done}, {S::removeFromAccount, Kind::skipped}, {S::uninstallApps, Kind::skipped},
        {S::removeAddresses, Kind::skipped}, {S::stopHosting, Kind::done}, {S::deleteData, Kind::done},
        {S::signOut, Kind::done}},
       true},
      {Mode::leaveAccountOffline,
       {S::uninstallApps, S::removeAddresses, S::stopHosting, S::deleteData, S::signOut},
       {{S::checkConnection, Kind::pending}, {S::removeFromAccount, Kind::pending}, {S::uninstallApps, Kind::skipped},
        {S::removeAddresses, Kind::skipped}, {S::stopHosting, Kind::done}, {S::deleteData, Kind::done},
        {S::signOut, Kind::done}},
       true},
      {Mode::clearLeftovers,
       {S::stopHosting, S::deleteData},
       {{S::checkConnection, Kind::pending}, {S::removeFromAccount, Kind::pending}, {S::uninstallApps, Kind::pending},
        {S::removeAddresses, Kind::pending}, {S::stopHosting, Kind::done}, {S::deleteData, Kind::done},
        {S::signOut, Kind::pending}},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(rawValue(row.mode)));
    f_.make();
    rig_.writeDataDisk();
    auto p = make(row.mode);
    Watch watch;
    watch.follow(*p, f_.places.places());
    p->startConfirmation();
    drive([&] { return settled(*p); });
    EXPECT_EQ(p->phase().kind, Phase::Kind::finished);
    EXPECT_EQ(watch.ran, row.ran);
    EXPECT_EQ(kinds(*p), row.end);
    EXPECT_EQ(watch.markerSeen, row.marker);
    EXPECT_FALSE(rig_.markerThere());
    EXPECT_TRUE(p->detail().isEmpty());
    EXPECT_FALSE(fs::exists(f_.places.places().appFolder() / "docker-data.img"));
    EXPECT_EQ(f_.state->status(), row.mode == Mode::clearLeftovers ? AuthStatus::unknown : AuthStatus::signedOut);
    if (row.mode == Mode::clearLeftovers) {
      // The sequence shows a running step counting half: 0.25 while stopHosting runs, 0.5 once it
      // is done, then 0.75 while deleteData runs.
      EXPECT_EQ(watch.progress, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
    }
  }
}

TEST_F(AccountRemovalTest, TheInventoryIsSortedAndKeepsDuplicates) {
  auto& state = f_.make();
  auto instance = [](std::string id, std::string templateId) {
    HostingInstance i;
    i.id = id;
    i.instanceId = std::move(id);
    i.templateId = std::move(templateId);
    return i;
  };
  auto domain = [](std::string name) {
    HostingDomain d;
    d.id = name;
    d.domain = std::move(name);
    return d;
  };
  state.setInstances({instance("wiki", "wiki"), instance("blog", "blog"), instance("blog", "blog")});
  state.setDomains({domain("z.example.localhost"), domain("a.example.localhost"), domain("a.example.localhost")});
  rig_.writeDataDisk();
  auto p = make(Mode::leaveAccount);
  // Apps are template ids and addresses are domain names, both sorted, with the repeated blog and
  // a.example.localhost kept.
  EXPECT_EQ(p->inventory().apps, (std::vector<std::string>{"blog", "blog", "wiki"}));
  EXPECT_EQ(p->inventory().addresses,
            (std::vector<std::string>{"a.example.localhost", "a.example.localhost", "z.example.localhost"}));
  // The data disk the rig wrote is counted, at least 8192 bytes of it.
  EXPECT_GE(p->inventory().dataBytes, 8192);
  // clearLeftovers lists no apps or addresses even though the state holds some, but it counts the
  // same data.
  auto leftovers = make(Mode::clearLeftovers);
  EXPECT_TRUE(leftovers->inventory().apps.empty());
  EXPECT_TRUE(leftovers->inventory().addresses.empty());
  EXPECT_EQ(leftovers->inventory().dataBytes, p->inventory().dataBytes);
}

// Enrolled without a session: the cloud cannot be asked.
TEST_F(AccountRemovalTest, UnreachableFreshOffersTheOfflineWayWithoutAMarker) {
  // Enrolled as a device but with no stored session, so the connection check cannot reach the
  // cloud.
  EnrollmentStore(f_.places.places(), f_.secrets).save(testing::enrolledAsDevice0());
  f_.make();
  auto p = make(Mode::leaveAccount);
  p->startConfirmation();
  drive([&] { return settled(*p); });
  ASSERT_EQ(p->phase().kind, Phase::Kind::offlineChoice);
  // The failed check carries the short "No connection" text, unlike the full sentence of the
  // resumed case.
  EXPECT_EQ(p->state(Step::checkConnection), (StepState{Kind::failed, "No connection"}));
  EXPECT_FALSE(rig_.markerThere());

  Watch watch;
  watch.follow(*p, f_.places.places());
  // Switches the mode to leaveAccountOffline and runs, and the marker written during the run
  // records that mode as JSON.
  p->startOffline();
  drive([&] { return settled(*p); });
  EXPECT_EQ(p->phase().kind, Phase::Kind::finished);
  EXPECT_EQ(p->mode(), Mode::leaveAccountOffline);
  EXPECT_EQ(watch.markerWhileRunning, R"({"mode":"leaveAccountOffline"})");
  EXPECT_EQ(watch.ran, (std::vector<Step>{Step::uninstallApps, Step::removeAddresses, Step::stopHosting,
                                          Step::deleteData, Step::signOut}));
  // Taking the offline way puts checkConnection back to pending, dropping its failure.
  EXPECT_EQ(p->state(Step::checkConnection).kind, Kind::pending);
  EXPECT_EQ(p->progress(), 1.0);
  EXPECT_FALSE(rig_.markerThere());
}

TEST_F(AccountRemovalTest, UnreachableResumedFailsAndKeepsTheMarker) {
  EnrollmentStore(f_.places.places(), f_.secrets).save(testing::enrolledAsDevice0());
  f_.make();
  // Resumed: the run starts without a start call and without asking the owner, as owner.asked
  // staying 0 shows.
  auto p = make(Mode::leaveAccount, true);
  drive([&] { return settled(*p); });
  const QString message = "Tessal is not reachable. Check the connection and try again.";
  EXPECT_EQ(p->phase(), (Phase{Phase::Kind::failed, message}));
  EXPECT_EQ(p->state(Step::checkConnection), (StepState{Kind::failed, message}));
  EXPECT_EQ(rig_.owner.asked, 0);
  EXPECT_EQ(RemovalMarker::pending(f_.places.places()), Mode::leaveAccount);
  // Closing it keeps the marker: the run before the restart may have gone far.
  p->cancel();
  EXPECT_TRUE(rig_.markerThere());
}

TEST_F(AccountRemovalTest, TheAgentsInstancesAndDomainsAreDeletedOneByOne) {
  f_.make();
  // Answers both listings, and fails two deletions on purpose: a 500 for a.localhost's binding and
  // a 404 for b.localhost's domain.
  ScriptedUnixServer agent(rig_.agentSocket(), [](const std::string& path) -> std::string {
    if (path == "/v1/admin/instances")
      return answer(R"([{"id":"blog-1","template_id":"blog"},{"id":"wiki-1","template_id":"wiki"},)"
                    R"({"id":"shop/1","template_id":"shop"}])");
    if (path == "/v1/admin/domains") return answer(R"([{"domain":"a.localhost"},{"domain":"b.localhost"}])");
    if (path.starts_with("/v1/admin/bindings/a")) return "HTTP/1.0 500 Internal Server Error\r\n\r\nboom";
    if (path.starts_with("/v1/admin/domains/b")) return "HTTP/1.0 404 Not Found\r\n\r\n";
    return "HTTP/1.0 204 No Content\r\n\r\n";
  });
  // No engine socket: every wait ends at its first listing.
  auto p = make(Mode::leaveAccountOffline);
  Watch watch;
  watch.follow(*p, f_.places.places());
  p->startRun();
  drive([&] { return settled(*p); });
  EXPECT_EQ(p->phase().kind, Phase::Kind::finished);
  std::vector<std::string> lines;
  // Keeps each request's method and path, cut off before the protocol.
  for (const auto& request : agent.requests()) lines.push_back(request.substr(0, request.find(" HTTP/1.0")));
  // Instances are deleted with hard=1 and percent-encoded ids, so "shop/1" goes as shop%2F1. The
  // failed deletions change neither the order nor the steps' done state.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "GET /v1/admin/instances", "DELETE /v1/admin/instances/blog-1?hard=1",
                       "DELETE /v1/admin/instances/wiki-1?hard=1", "DELETE /v1/admin/instances/shop%2F1?hard=1",
                       "GET /v1/admin/domains", "DELETE /v1/admin/bindings/a.localhost",
                       "DELETE /v1/admin/domains/a.localhost", "DELETE /v1/admin/bindings/b.localhost",
                       "DELETE /v1/admin/domains/b.localhost"}));
  EXPECT_EQ(watch.details, (std::vector<QString>{"blog (1 of 3)", "wiki (2 of 3)", "shop (3 of 3)",
                                                 "a.localhost (1 of 2)", "b.localhost (2 of 2)"}));
  EXPECT_EQ(p->state(Step::uninstallApps).kind, Kind::done);
  EXPECT_EQ(p->state(Step::removeAddresses).kind, Kind::done);
}

TEST_F(AccountRemovalTest, AnAgentWithEmptyOrFailingListsIsSkipped) {
  // One agent answers every request with an empty list, the other fails every request.
  for (std::string list : {answer("[]"), std::string("HTTP/1.0 500 Internal Server Error\r\n\r\n")}) {
    SCOPED_TRACE(list);
    f_.make();
    ScriptedUnixServer agent(rig_.agentSocket(), list);
    auto p = make(Mode::leaveAccountOffline);
    p->startRun();
    drive([&] { return settled(*p); });
    EXPECT_EQ(p->state(Step::uninstallApps).kind, Kind::skipped);
    EXPECT_EQ(p->state(Step::removeAddresses).kind, Kind::skipped);
    // Only the two listings are sent, and no deletion follows.
    EXPECT_EQ(agent.requests().size(), 2u);
  }
}

// One instance; the engine's listings decide how long its wait lasts.
TEST_F(AccountRemovalTest, TheWaitForContainersEndsWhenTheyGoOrTheListingFails) {
  struct Row {
    const char* name;
    int listingsWithContainer;  // then none; -1: the listing fails
    int wantListings;
  };
  // Expected listings: 2 with the container plus 1 that finds it gone make 3. Never gone stops at
  // the 30-poll cap. A failing listing, or a container named for another instance, ends the wait
  // at 1.
  for (Row row : {Row{"gone after two", 2, 3}, Row{"never gone", 1000, 30}, Row{"listing fails", -1, 1},
                  Row{"another instance's", 0, 1}}) {
    SCOPED_TRACE(row.name);
    f_.make();
    ScriptedUnixServer agent(rig_.agentSocket(), [](const std::string& path) -> std::string {
      if (path == "/v1/admin/instances") return answer(R"([{"id":"blog","template_id":"blog"}])");
      if (path == "/v1/admin/domains") return answer("[]");
      return "HTTP/1.0 204 No Content\r\n\r\n";
    });
    std::atomic<int> listings = 0;
    ScriptedUnixServer engine(rig_.dockerSocket(), [&](const std::string&) -> std::string {
      int n = ++listings;
      if (row.listingsWithContainer < 0) return "HTTP/1.0 500 Internal Server Error\r\n\r\n";
      const char* other = R"({"Id":"2","Names":["/other-blog"],"Image":"x","State":"running","Status":""})";
      const char* ours = R"({"Id":"1","Names":["/x","/tessal-blog-web-1"],"Image":"x","State":"running","Status":""})";
      // The other instance's container is always listed. Ours, /tessal-blog-web-1, is added only
      // for the first listingsWithContainer requests.
      return answer(std::string("[") + other + (n <= row.listingsWithContainer ? std::string(",") + ours : "") + "]");
    });
    auto p = make(Mode::leaveAccountOffline);
    StepTimes times;
    times.follow(*p, Step::uninstallApps, f_.scheduler);
    p->startRun();
    drive([&] { return settled(*p); });
    EXPECT_EQ(listings, row.wantListings);
    ASSERT_TRUE(times.started && times.ended);
    // 2 s after every listing that still found one, the 30th included.
    auto waited = times.took();
    // E.g. gone after two: 2 sleeps, so 4 s up to under 5 s. Never gone: capped at 30 sleeps, so
    // 60 s. The extra second allows for drive's 100 ms steps.
    auto sleeps = std::min(std::max(row.listingsWithContainer, 0), 30);
    EXPECT_GE(waited, sleeps * 2s);
    EXPECT_LT(waited, sleeps * 2s + 1s);
  }
}

TEST_F(AccountRemovalTest, StoppingHostingWaitsForTheVMAtMostTenSeconds) {
  auto& state = f_.make();
  std::vector<std::string> calls;
  f_.agent->onCall = [&](const std::string& c) { calls.push_back("agent " + c); };
  f_.vm->onCall = [&](const std::string& c) { calls.push_back("vm " + c); };
  // The VM stays running, so stopHosting waits all 20 looks of 500 ms.
  f_.vm->report({VMManager::State::running, {}});  // and it never reports a stop
  state.setRunState(RunState::paused);
  auto p = make(Mode::clearLeftovers);
  StepTimes times;
  times.follow(*p, Step::stopHosting, f_.scheduler);
  p->startRun();
  drive([&] { return settled(*p); });
  EXPECT_EQ(calls, (std::vector<std::string>{"agent stop", "vm stop"}));
  EXPECT_EQ(state.runState(), RunState::idle);
  ASSERT_TRUE(times.started && times.ended);
  EXPECT_GE(times.took(), 10s);
  EXPECT_LT(times.took(), 11s);
  f_.agent->onCall = nullptr;
  f_.vm->onCall = nullptr;
}

// Every agent of this home goes, not only the app's own, and the data goes
// only once they are gone: one that ignores SIGTERM is killed first. Another
// home's agent runs on.
TEST_F(AccountRemovalTest, StoppingHostingEndsEveryAgentOfThisHomeBeforeTheDataGoes) {
  f_.make();
  rig_.writeDataDisk();
  testing::OwnProcessTable processes;
  rig_.processTable = &processes;
  testing::FakePlaces otherHome;
  testing::StandIns agents;
  const std::string ours = AgentManager::configPath(f_.places.places()).string();
  // Two agents on this home's config, one of them ignoring SIGTERM, and one on another home's
  // config.
  pid_t stubborn = agents.start("tessal-agent", {"--config", ours}, {.ignoreTerm = true});
  pid_t plain = agents.start("tessal-agent", {"--config", ours});
  pid_t otherHomes = agents.start("tessal-agent", {"--config", AgentManager::configPath(otherHome.places()).string()});

  auto p = make(Mode::clearLeftovers);
  std::optional<bool> goneAtDeletion;
  // At the first change showing deleteData running, records whether both of this home's agents had
  // already ended.
  QObject::connect(p.get(), &Procedure::changed, [&] {
    if (!goneAtDeletion && p->state(Step::deleteData).kind == Kind::running) {
      goneAtDeletion = testing::StandIns::ended(stubborn) && testing::StandIns::ended(plain);
    }
  });
  p->startRun();
  drive([&] { return settled(*p); });
  EXPECT_EQ(p->phase().kind, Phase::Kind::finished) << p->phase().message.toStdString();
  EXPECT_EQ(goneAtDeletion, true);
  EXPECT_EQ(agents.fate(stubborn), "KILL");
  EXPECT_EQ(agents.fate(plain), "TERM");
  // endNow reporting USR1 means the other home's agent was still there for the test to end itself.
  EXPECT_EQ(agents.endNow(otherHomes), "USR1");
  EXPECT_FALSE(fs::exists(f_.places.places().appFolder() / "docker-data.img"));
}

// As root: another user's agent on this home's configuration is not this
// removal's to end.
TEST_F(AccountRemovalTest, StoppingHostingLeavesAnotherUsersAgent) {
  // Starting a process as user 65534 needs root, so other runs skip.
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  f_.make();
  testing::OwnProcessTable processes;
  rig_.processTable = &processes;
  testing::StandIns agents;
  pid_t theirs = agents.start("tessal-agent", {"--config", AgentManager::configPath(f_.places.places()).string()},
                              {.user = 65534});
  auto p = make(Mode::clearLeftovers);
  p->startRun();
  drive([&] { return settled(*p); });
  EXPECT_EQ(p->phase().kind, Phase::Kind::finished) << p->phase().message.toStdString();
  // The other user's agent is still there at the end for the test's own signal, so the removal did
  // not end it.
  EXPECT_EQ(agents.endNow(theirs), "USR1");
}

TEST_F(AccountRemovalTest, DataThatStaysFailsTheRunAndARetryRepeatsOnlyTheRest) {
  f_.make();
  rig_.writeDataDisk();
  // The rig keeps the data disk from being deleted, so deleteData fails naming it.
  rig_.diskStuck = true;
  auto p = make(Mode::leaveAccountOffline);
  p->startRun();
  drive([&] { return settled(*p); });
  const QString message =
      "These could not be deleted: docker-data.img. Quit anything that uses them and try again.";
  EXPECT_EQ(p->phase(), (Phase{Phase::Kind::failed, message}));
  EXPECT_EQ(p->state(Step::deleteData), (StepState{Kind::failed, message}));
  EXPECT_EQ(RemovalMarker::pending(f_.places.places()), Mode::leaveAccountOffline);
  // Hosting was stopped already: only finishing is left.
  EXPECT_TRUE(p->pastPointOfNoReturn());
  // Three of the five offline steps are done, and the failed deleteData adds nothing.
  EXPECT_DOUBLE_EQ(p->progress(), 3.0 / 5);

  rig_.diskStuck = false;
  Watch watch;
  watch.follow(*p, f_.places.places());
  // The same Procedure runs again, and steps already done are not repeated.
  p->startRun();
  drive([&] { return settled(*p); });
  EXPECT_EQ(p->phase().kind, Phase::Kind::finished);
  EXPECT_EQ(watch.ran, (std::vector<Step>{Step::deleteData, Step::signOut}));
  EXPECT_FALSE(rig_.markerThere());
}

// A stopped engine keeps the store's objects, and nothing on this computer
// holds them: the step names the engine's state instead of asking to quit
// something, keeps the store's files for the next try, and the next try
// once the engine answers finishes.
TEST_F(AccountRemovalTest, AnEngineThatDoesNotRunIsNamedAndTheDataStaysForTheRetry) {
  f_.make();
  rig_.writeDataDisk();
  // Precondition: the engine does not answer on its socket.
  ASSERT_TRUE(rig_.engineStopped());
  Procedure p(*f_.state, Mode::clearLeftovers, false, rig_.services());
  p.startRun();
  drive([&] { return settled(p); });
  // The test machine has the engine installed (scripts/setup): not running.
  const QString message =
      "Docker Engine is not running. The apps' containers and volumes stay until Tessal can use Docker, and so do "
      "the hosting data folders on this computer. An administrator starts it by running this as root:";
  // The phase and the step both carry the command as their third field, next to the message.
  EXPECT_EQ(p.phase(), (Phase{Phase::Kind::failed, message, "systemctl start docker"}));
  EXPECT_EQ(p.state(Step::deleteData), (StepState{Kind::failed, message, "systemctl start docker"}));
  const fs::path disk = f_.places.places().appFolder() / "docker-data.img";
  EXPECT_TRUE(fs::exists(disk));

  // An engine answering empty container and volume lists leaves nothing of the store behind, so
  // the folders go on the retry.
  ScriptedUnixServer engine(rig_.engineSocket, [](const std::string& path) {
    return answer(path.find("/volumes") != std::string::npos ? R"({"Volumes":[]})" : "[]");
  });
  p.startRun();
  drive([&] { return settled(p); });
  EXPECT_EQ(p.phase().kind, Phase::Kind::finished) << p.phase().message.toStdString();
  EXPECT_FALSE(fs::exists(disk));
}

TEST_F(AccountRemovalTest, AFailedClearingOfLeftoversIsPastThePointToo) {
  f_.make();
  rig_.writeDataDisk();
  rig_.diskStuck = true;
  auto p = make(Mode::clearLeftovers);
  // Before a run nothing is past the point; after stopHosting ran and deleteData failed, it is.
  EXPECT_FALSE(p->pastPointOfNoReturn());
  p->startRun();
  drive([&] { return settled(*p); });
  ASSERT_EQ(p->phase().kind, Phase::Kind::failed);
  EXPECT_TRUE(p->pastPointOfNoReturn());
  // clearLeftovers writes no marker even when it fails.
  EXPECT_FALSE(rig_.markerThere());
}

TEST_F(AccountRemovalTest, TheOwnersAnswerDecidesWhetherItRuns) {
  struct Row {
    const char* name;
    OwnerAuthOutcome answer;
    Phase::Kind want;
    QString problem;
  };
  const QString missing = "Can't confirm it's you: no polkit authentication agent is running.";
  // refused returns to confirm with no problem, unavailable returns to confirm with the message,
  // and authorised runs to the end.
  for (const Row& row : {Row{"refused", refused(), Phase::Kind::confirm, ""},
                         Row{"unavailable", unavailable(missing), Phase::Kind::confirm, missing},
                         Row{"authorised", authorised(), Phase::Kind::finished, ""}}) {
    SCOPED_TRACE(row.name);
    f_.make();
    rig_.writeDataDisk();
    auto p = make(Mode::leaveAccountOffline);
    rig_.owner.next = row.answer;
    p->startConfirmation();
    // Stops on any phase other than running, confirm included, since a refusal never settles.
    drive([&] { return p->phase().kind != Phase::Kind::running; });
    EXPECT_EQ(p->phase().kind, row.want);
    EXPECT_EQ(p->authProblem(), row.problem);
    bool untouched = row.want == Phase::Kind::confirm;
    // The disk stays exactly when the owner's answer stopped the run.
    EXPECT_EQ(fs::exists(f_.places.places().appFolder() / "docker-data.img"), untouched);
    EXPECT_FALSE(rig_.markerThere());
    if (untouched) {
      EXPECT_EQ(p->state(Step::stopHosting).kind, Kind::pending);
    }
  }
}

TEST_F(AccountRemovalTest, TheNextPressClearsTheMissingAuthenticationLine) {
  f_.make();
  auto p = make(Mode::leaveAccountOffline);
  rig_.owner.next = unavailable("Can't confirm it's you: polkit (pkcheck) is not installed.");
  // No drive between the presses: the test expects the second press by itself to clear the line.
  p->startConfirmation();
  ASSERT_FALSE(p->authProblem().isEmpty());
  rig_.owner.next = refused();
  p->startConfirmation();
  EXPECT_TRUE(p->authProblem().isEmpty());
}

TEST_F(AccountRemovalTest, ASecondRunWhileOneIsUnderWayDoesNothing) {
  f_.make();
  ScriptedUnixServer agent(rig_.agentSocket(), [](const std::string& path) -> std::string {
    if (path == "/v1/admin/instances") return answer(R"([{"id":"blog-1","template_id":"blog"}])");
    if (path == "/v1/admin/domains") return answer(R"([{"domain":"a.localhost"}])");
    return "HTTP/1.0 204 No Content\r\n\r\n";
  });
  auto p = make(Mode::leaveAccount);
  // The second startRun and the startOffline come while the first run is under way, and change
  // nothing, not even the mode.
  p->startRun();
  p->startRun();
  p->startOffline();
  EXPECT_EQ(p->mode(), Mode::leaveAccount);
  drive([&] { return settled(*p); });
  EXPECT_EQ(p->phase().kind, Phase::Kind::finished);
  size_t deletes = 0;
  for (const auto& request : agent.requests()) deletes += request.starts_with("DELETE ");
  // One instance, one binding and one domain: the three deletions of a single run.
  EXPECT_EQ(deletes, 3u);
}

// A fresh removal that failed before changing anything leaves no marker
// once closed, or the next launch would remove without asking.
TEST_F(AccountRemovalTest, ClosingAFailureClearsTheMarkerOfAFreshRemovalOnly) {
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumed" : "fresh");
    f_.make();
    rig_.writeDataDisk();
    rig_.diskStuck = true;
    auto p = make(Mode::leaveAccount, resume);
    if (!resume) p->startRun();
    drive([&] { return settled(*p); });
    ASSERT_EQ(p->phase().kind, Phase::Kind::failed);
    ASSERT_FALSE(p->pastPointOfNoReturn());  // the account no longer listed it: nothing was deleted there
    ASSERT_TRUE(rig_.markerThere());
    p->cancel();
    // Fresh: cancel clears the marker. Resumed: it stays.
    EXPECT_EQ(rig_.markerThere(), resume);
    // Cleared by hand, so the next row starts without a marker.
    RemovalMarker::clear(f_.places.places());
  }
}

// Against the fake cloud: this computer is listed, so it is deleted there.
class AccountRemovalCloudTest : public testing::CloudAppStateTest {
 protected:
  void drive(const std::function<bool()>& done) {
    // settle repeats this round, moving the virtual clock 100 ms before each check.
    settle([&] {
      f_.scheduler.advance(100ms);
      return done();
    });
  }

  Rig rig_{f_};
};

TEST_F(AccountRemovalCloudTest, ARegisteredComputerIsDeletedFromTheAccountFirst) {
  // A stored session valid for 3600 s, so the connection check reaches the fake cloud.
  storeSession(3600s);
  EnrollmentStore(f_.places.places(), f_.secrets).save(testing::enrolledAsDevice0());
  // As during a removal: restoring starts no hosting.
  RemovalMarker::write(f_.places.places(), Mode::leaveAccount);
  auto& state = f_.make(config_);
  state.restore();
  settle([&] { return state.status() == AuthStatus::signedIn; });
  rig_.writeDataDisk();
  // The data disk cannot be deleted, so the run fails after the account deletion has gone through.
  rig_.diskStuck = true;
  Procedure p(state, Mode::leaveAccount, false, rig_.services());
  std::optional<double> progressWhileDeleting;
  QObject::connect(&p, &Procedure::changed, [&] {
    if (p.state(Step::removeFromAccount).kind == Kind::running && !progressWhileDeleting) {
      progressWhileDeleting = p.progress();
    }
  });
  p.startConfirmation();
  drive([&] { return settled(p); });
  // removeFromAccount is the second of seven steps: one done plus half for the running one gives
  // 1.5 / 7.
  EXPECT_EQ(progressWhileDeleting, 1.5 / 7);
  // Exactly one DELETE for this device reached the cloud.
  EXPECT_EQ(requestsTo("DELETE /devices/device-0"), 1u);
  EXPECT_EQ(p.state(Step::removeFromAccount).kind, Kind::done);
  ASSERT_EQ(p.phase().kind, Phase::Kind::failed);
  // Out of the account: whatever fails later, the only way is on.
  EXPECT_TRUE(p.pastPointOfNoReturn());
  p.cancel();
  // Cancelling past the point keeps the leaveAccount marker.
  EXPECT_EQ(RemovalMarker::pending(f_.places.places()), Mode::leaveAccount);
}

}  // namespace
}  // namespace tessal::app
