/*
 * ReconcilerTest builds one Reconciler over a real store, the FakeEngine container driver, a
 * FakeHostServices that the reconciler owns, a debug logger writing into LogLines, a zero interval
 * and the fixture's clock. Tests seed rows with put and setDesired, drive passes through runOnce
 * or a running loop, and read results back through get, the engine's queries and the recorders.
 * The reconciler's threads call the fakes while the test thread inspects them, so each fake guards
 * its state with a mutex or an atomic. FakeEngine's hold and release let a test pin an Apply open,
 * watch applying(), then let it finish.
 */
#pragma once
// Shared by the reconciler's tests: a real store in a temporary folder, an
// in-memory container engine with behaviour (a map of containers, scripted
// failures, applies that can be held open), fakes of the other drivers and
// a log that the tests can read.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/logging/logger.h"
#include "agent/internal/progress/progress.h"
#include "agent/internal/reconciler/compose_driver.h"
#include "agent/internal/reconciler/container_driver.h"
#include "agent/internal/reconciler/host_service_driver.h"
#include "agent/internal/reconciler/ingress_applier.h"
#include "agent/internal/reconciler/reconciler.h"
#include "agent/internal/store/store_test_fixture.h"
#include "tests/support/eventually.h"

namespace tessal::reconciler::testing {

using namespace std::chrono_literals;

using testsupport::eventually;

class FakeEngine final : public ContainerDriver {
 public:
  // One entry per Apply or Remove, in call order, recorded before the call can block or fail, so
  // held, canceled and failing calls all appear.
  struct Call {
    std::string op;  // "apply" or "remove"
    std::string instance;
  };

  // ContainerDriver methods
  Result<std::vector<container::ManagedContainer>> List(std::stop_token) override {
    std::lock_guard lock(mu_);
    // Counted even when the list fails, so lists() counts attempts; the run tests use it to tell
    // that a pass has happened.
    ++lists_;
    if (listError_) return fail(*listError_);
    std::vector<container::ManagedContainer> out;
    // Output is ordered by container name, because containers_ is a std::map.
    for (const auto& [name, c] : containers_) out.push_back(c.listed);
    return out;
  }

  // Blocks while the id is held. A stop request ends the wait with the cancel error, which is how
  // Run can stop during a held apply. Scripted errors come next, then a running container with an
  // equal spec yields false (nothing changed); otherwise the container is created or replaced and
  // true is returned.
  Result<bool> Apply(std::stop_token stop, std::string_view instanceId, std::string_view templateId,
                     const container::Spec& spec) override {
    std::unique_lock lock(mu_);
    const std::string id(instanceId);
    calls_.push_back({"apply", id});
    applying_.insert(id);
    cv_.notify_all();
    // The stop_token overload returns the predicate's value, so false means stop was requested
    // before release.
    const bool released = cv_.wait(lock, stop, [&] { return !held_.contains(id); });
    // Erased on both paths, so applying() turns false once a stop cancels the wait.
    applying_.erase(id);
    if (!released) return fail("find container: operation canceled");
    // Errors queued by failNextApply are used one per call, oldest first; an emptied deque lets
    // applies succeed again.
    if (auto it = applyErrors_.find(id); it != applyErrors_.end() && !it->second.empty()) {
      Error err = it->second.front();
      it->second.pop_front();
      return fail(err);
    }
    // Containers are keyed "tessal-" plus the instance id; has, specOf and Remove use the same
    // key.
    const std::string name = "tessal-" + id;
    // An equal spec on a container whose State is not "running", such as one placed by add, is
    // still replaced and reported as a change.
    if (auto it = containers_.find(name); it != containers_.end() && it->second.spec == spec &&
                                          it->second.listed.State == "running") {
      return false;
    }
    containers_[name] = {{.ID = "c-" + id,
                          .Name = name,
                          .State = "running",
                          .InstanceID = id,
                          .TemplateID = std::string(templateId),
                          .ConfigHash = "h"},
                         spec};
    return true;
  }

  // Recorded before the scripted error, which fails without removing anything; otherwise returns
  // whether a container existed.
  Result<bool> Remove(std::stop_token, std::string_view instanceId) override {
    std::lock_guard lock(mu_);
    calls_.push_back({"remove", std::string(instanceId)});
    if (removeError_) return fail(*removeError_);
    return containers_.erase("tessal-" + std::string(instanceId)) > 0;
  }

  // A container the engine already has (as if left from earlier).
  void add(container::ManagedContainer c, container::Spec spec = {}) {
    std::lock_guard lock(mu_);
    // Copied first because the right side of the assignment, which moves c, is evaluated before
    // the subscript. To be seen by has and Remove, the name must be "tessal-" plus the instance
    // id.
    const std::string name = c.Name;
    containers_[name] = {std::move(c), std::move(spec)};
  }
  bool has(const std::string& instanceId) {
    std::lock_guard lock(mu_);
    return containers_.contains("tessal-" + instanceId);
  }
  std::optional<container::Spec> specOf(const std::string& instanceId) {
    std::lock_guard lock(mu_);
    auto it = containers_.find("tessal-" + instanceId);
    if (it == containers_.end()) return std::nullopt;
    return it->second.spec;
  }
  // Each call queues one more error for a later Apply of that instance.
  void failNextApply(const std::string& instanceId, Error err) {
    std::lock_guard lock(mu_);
    applyErrors_[instanceId].push_back(std::move(err));
  }
  // Applies of this instance wait until release().
  void hold(const std::string& instanceId) {
    std::lock_guard lock(mu_);
    held_.insert(instanceId);
  }
  void release(const std::string& instanceId) {
    {
      std::lock_guard lock(mu_);
      // The lock is dropped before notifying, so the woken Apply can take mu_ at once.
      held_.erase(instanceId);
    }
    cv_.notify_all();
  }
  bool applying(const std::string& instanceId) {
    std::lock_guard lock(mu_);
    return applying_.contains(instanceId);
  }
  int lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Instance ids of all applies in call order, including ones that failed or were canceled.
  std::vector<std::string> applied() {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c.op == "apply") out.push_back(c.instance);
    }
    return out;
  }

  void setListError(std::optional<std::string> err) {
    std::lock_guard lock(mu_);
    listError_ = std::move(err);
  }
  void setRemoveError(std::optional<std::string> err) {
    std::lock_guard lock(mu_);
    removeError_ = std::move(err);
  }

 private:
  std::optional<std::string> listError_;
  std::optional<std::string> removeError_;
  // listed is what List reports; spec is what Apply compares a new spec against.
  struct Entry {
    container::ManagedContainer listed;
    container::Spec spec;
  };
  std::mutex mu_;
  // The _any variant is needed for the wait overload that takes a stop_token.
  std::condition_variable_any cv_;
  std::map<std::string, Entry> containers_;
  std::map<std::string, std::deque<Error>> applyErrors_;
  std::set<std::string> held_;
  std::set<std::string> applying_;
  std::vector<Call> calls_;
  int lists_ = 0;
};

// Records every Apply and Remove id in order; when applyError is set, Apply fails after recording.
// Remove never fails, and removedKiosk, parallel to removed, notes whether the spec it received
// had a kiosk section.
class FakeHostServices final : public HostServiceDriver {
 public:
  Status Apply(std::stop_token, std::string_view instanceId, const system::Spec&) override {
    std::lock_guard lock(mu);
    applied.emplace_back(instanceId);
    if (applyError) return fail(*applyError);
    return {};
  }
  Status Remove(std::stop_token, std::string_view instanceId, const system::Spec& spec) override {
    std::lock_guard lock(mu);
    removed.emplace_back(instanceId);
    removedKiosk.push_back(spec.kiosk.has_value());
    return {};
  }
  void GarbageCollect(std::stop_token, const std::set<std::string>& keep) override {
    std::lock_guard lock(mu);
    // Only the set from the latest GarbageCollect is kept.
    kept = keep;
  }

  // Public fields; readers take mu while the loop may be running.
  std::mutex mu;
  std::vector<std::string> applied;
  std::vector<std::string> removed;
  std::vector<bool> removedKiosk;
  std::set<std::string> kept;
  std::optional<std::string> applyError;
};

// Compose projects as a set of workspaces, some of them running; a spec is
// the config_json's "services" array.
class FakeCompose final : public ComposeDriver {
 public:
  class ParsedSpec final : public Spec {
   public:
    std::vector<Service> list;
    std::vector<Service> services() const override { return list; }
  };

  // A blank or whitespace-only config succeeds with a null spec. Text that is not JSON fails.
  // Otherwise each "services" element maps to a Service, with missing fields defaulting to empty
  // or zero, and a missing "services" array yields an empty list.
  Result<std::unique_ptr<Spec>> ParseSpec(std::string_view configJson) override {
    if (configJson.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::unique_ptr<Spec>();
    // The non-throwing parse gives a discarded value instead of an exception.
    auto doc = nlohmann::json::parse(configJson, nullptr, false);
    if (doc.is_discarded()) return fail("parse compose spec: invalid character");
    auto spec = std::make_unique<ParsedSpec>();
    for (const auto& s : doc.value("services", nlohmann::json::array())) {
      spec->list.push_back({s.value("name", ""), s.value("targetService", ""), s.value("targetPort", int64_t{0}),
                            s.value("appPath", "")});
    }
    return spec;
  }
  Result<bool> Apply(std::stop_token, std::string_view instanceId, std::string_view, const Spec&) override {
    std::lock_guard lock(mu);
    // What a refusal text with a byte that is not UTF-8 used to throw.
    if (throwing.contains(std::string(instanceId))) (void)nlohmann::json("\x85").dump();
    running.insert(std::string(instanceId));
    // True only when the workspace is new; re-applying an existing one returns false but still
    // marks it running.
    return workspaces.insert(std::string(instanceId)).second;
  }
  Result<bool> Stop(std::stop_token, std::string_view instanceId) override {
    std::lock_guard lock(mu);
    // True only if the workspace was running.
    return running.erase(std::string(instanceId)) > 0;
  }
  Result<bool> Remove(std::stop_token, std::string_view instanceId) override {
    std::lock_guard lock(mu);
    removed.emplace_back(instanceId);
    running.erase(std::string(instanceId));
    workspaces.erase(std::string(instanceId));
    // Always true, even for an unknown instance.
    return true;
  }
  Result<std::vector<std::string>> List(std::stop_token) override {
    std::lock_guard lock(mu);
    return std::vector<std::string>(workspaces.begin(), workspaces.end());
  }

  std::mutex mu;
  std::set<std::string> workspaces;
  std::set<std::string> running;
  std::vector<std::string> removed;
  std::set<std::string> throwing;  // instances whose Apply throws
};

class CountingIngress final : public IngressApplier {
 public:
  Status Apply(std::stop_token) override {
    ++applies;
    return {};
  }
  // Atomic, because the ingress loop increments it while tests read it.
  std::atomic<int> applies{0};
};

class RecordingReporter final : public progress::Reporter {
 public:
  void Report(std::string_view instanceId, std::string_view phase, int percent) override {
    std::lock_guard lock(mu);
    // Kept as "id phase percent", for example "b queued -1".
    reports.push_back(std::string(instanceId) + " " + std::string(phase) + " " + std::to_string(percent));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return reports;
  }
  std::mutex mu;
  std::vector<std::string> reports;
};

class LogLines final : public logging::Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // The parsed lines whose "msg" is msg.
  std::vector<nlohmann::json> withMsg(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ReconcilerTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    db = open();
    ASSERT_TRUE(db);
    logs = std::make_shared<LogLines>();
    auto hosts = std::make_unique<FakeHostServices>();
    // The raw pointer is kept before ownership passes to the Reconciler, and stays valid while rec
    // lives.
    hostServices = hosts.get();
    // The run tests show that a zero interval reads back as 30 seconds.
    rec = std::make_unique<Reconciler>(*db, engine, std::move(hosts), logging::New("debug", logs, clock),
                                       std::chrono::nanoseconds::zero(), clock);
    rec->SetSocketPath("/home/u/agent-v2.sock");
    // Called from reconciler threads, hence the atomic counter.
    rec->SetChangeNotifier([this] { ++changes; });
    rec->SetProgress(&reporter);
  }

  // A container instance created one second after the previous one.
  store::Instance put(const std::string& id, std::string config = R"({"image":"busybox:1"})",
                      std::string runtime = "container", std::string desired = "installed",
                      std::string observed = "") {
    store::Instance i;
    i.ID = id;
    i.TemplateID = "tmpl-" + id;
    i.Runtime = std::move(runtime);
    i.Version = "1";
    i.DesiredState = std::move(desired);
    i.ConfigJSON = std::move(config);
    // created_ grows with each put, so creation times strictly increase: the first put gets
    // 1'700'000'001 seconds, the next 1'700'000'002.
    i.CreatedAt = store::Time(std::chrono::seconds(1'700'000'000 + ++created_));
    EXPECT_TRUE(db->UpsertInstance(i).has_value());
    // With the default empty argument, no observed state is written.
    if (!observed.empty()) {
      EXPECT_TRUE(db->SetObservedState(id, observed, "").has_value());
    }
    return i;
  }
  void setDesired(const std::string& id, const std::string& desired) {
    // Read, modify, upsert, so every other field of the row is kept.
    auto i = db->GetInstance(id);
    ASSERT_TRUE(i.has_value());
    i->DesiredState = desired;
    ASSERT_TRUE(db->UpsertInstance(*i).has_value());
  }
  store::Instance get(const std::string& id) {
    auto i = db->GetInstance(id);
    EXPECT_TRUE(i.has_value()) << id;
    // A missing row records a failure and returns a default Instance, so later field checks
    // compare against empty values.
    return i ? *i : store::Instance{};
  }
  bool exists(const std::string& id) { return db->GetInstance(id).has_value(); }
  void runOnce() {
    // One synchronous pass with a default stop token that is never stopped.
    auto st = rec->RunOnce({});
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  std::unique_ptr<store::Store> db;
  FakeEngine engine;
  FakeHostServices* hostServices = nullptr;
  RecordingReporter reporter;
  std::shared_ptr<LogLines> logs;
  std::atomic<int> changes{0};
  // Declared last so it is destroyed first, while the store, engine, reporter and logs it uses
  // still exist.
  std::unique_ptr<Reconciler> rec;

 private:
  // Starts at zero again for each test, since the fixture is rebuilt per test.
  int created_ = 0;
};

}  // namespace tessal::reconciler::testing
