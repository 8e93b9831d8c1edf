/*
 * Fixture shared by the router and server tests. It extends the store fixture with an opened
 * store, an audit writer on a file in the temp folder, a counting fake reconciler and an in-memory
 * log sink at debug level, then builds the router over Deps wired to them. call() fills in a
 * Request by hand, serves it directly through the router and returns status, headers, body and
 * parsed JSON.
 */
#pragma once
// Shared by the package's tests: a store in a temp folder, an audit writer on
// a file beside it, a reconciler that counts its triggers, the route table,
// and requests built by hand.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/audit/writer.h"
#include "agent/internal/ipc/deps.h"
#include "agent/internal/ipc/reconciler_target.h"
#include "agent/internal/ipc/routes.h"
#include "agent/internal/logging/logger.h"
#include "agent/internal/store/store_test_fixture.h"

namespace tessal::ipc::testing {

// Counts triggers so that tests can tell whether a handler asked for reconciliation. ActiveWork
// returns whatever a test stores in work.
class FakeReconciler final : public Reconciler {
 public:
  void Trigger() override { ++triggers; }
  void TriggerIngress() override { ++ingressTriggers; }
  std::optional<WorkState> ActiveWork() const override { return work; }

  // The counters are atomic because server tests run handlers on connection threads.
  std::atomic<int> triggers{0};
  std::atomic<int> ingressTriggers{0};
  std::optional<WorkState> work;
};

// Log lines kept in memory.
class MemorySink final : public logging::Sink {
 public:
  // Each write is one log line. The tests parse lines as JSON objects.
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class RoutesTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    db = open();
    ASSERT_TRUE(db);
    auto writer = audit::Writer::New(db.get(), auditPath(), clock);
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    auditWriter = std::move(*writer);
    deps.store = db.get();
    deps.audit = auditWriter.get();
    // The router is built only once the store and audit writer exist and Deps points at them.
    router.emplace(buildRouter(deps));
  }

  std::string auditPath() const { return (dir.path() / "audit.log").string(); }

  // The audit file's entries, oldest first.
  std::vector<nlohmann::json> auditLines() const {
    std::ifstream in(auditPath());
    std::vector<nlohmann::json> out;
    // The file holds one JSON object per line. A line that is not JSON makes parse throw, which
    // fails the test.
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  struct Reply {
    int status = 0;
    std::string contentType;
    std::string body;
    nlohmann::json json;  // the body parsed, when it is JSON
    // Returns the first header whose name matches exactly, comparing case-sensitively, or "" when
    // none does.
    std::string header(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (k == name) return v;
      }
      return "";
    }
    Headers headers;
  };

  Reply call(std::string method, std::string target, std::string body = "", Headers headers = {},
             Status admin = {}) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    req.adminAccess = std::move(admin);
    // A shared_ptr keeps the body alive for readBody for as long as the request holds it. Each
    // read yields at most limit bytes: a 6-byte body read with a limit of 4 yields its first 4
    // bytes.
    auto shared = std::make_shared<std::string>(std::move(body));
    req.readBody = [shared](size_t limit) -> Result<std::string> { return shared->substr(0, limit); };
    Response res = router->serve(req);
    Reply out{res.status, res.contentType, res.body, nullptr, res.headers};
    // Only JSON replies are parsed. The plain-text 404 and 405 bodies leave json null.
    if (res.contentType == "application/json") out.json = nlohmann::json::parse(res.body);
    return out;
  }

  // Stores an instance row directly.
  void put(const std::string& id, const std::string& config = "", const std::string& state = "installed") {
    store::Instance i = instance(id);
    i.ConfigJSON = config;
    i.DesiredState = state;
    ASSERT_TRUE(db->UpsertInstance(i).has_value());
  }

  std::unique_ptr<store::Store> db;
  std::unique_ptr<audit::Writer> auditWriter;
  FakeReconciler rec;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  // Logging at debug level into the sink makes the router's per-request "ipc" entries visible to
  // the tests. The store pointer is filled in by SetUp.
  Deps deps{nullptr, &rec, nullptr, logging::New("debug", sink, clock), &clock};
  std::optional<Router> router;
};

}  // namespace tessal::ipc::testing
