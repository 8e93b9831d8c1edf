#pragma once
// Shared by the syncer's tests: a link that records what is sent and hands
// events to the registered handlers, a reconciler that counts its triggers,
// a captured log, and a real store and audit file in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/audit/writer.h"
#include "agent/internal/credstore/fake_credential_store.h"
#include "agent/internal/logging/logger.h"
#include "agent/internal/store/store.h"
#include "agent/internal/sync/link.h"
#include "agent/internal/sync/peers.h"
#include "agent/internal/sync/syncer.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"
#include "common/clock.h"

namespace tessal::sync::testing {

using Value = nlohmann::ordered_json;

struct Emitted {
  std::string event;
  Value arg;
};

class FakeLink final : public Link {
 public:
  void On(std::string event, EventHandler handler) override {
    std::lock_guard lock(mu_);
    handlers_[std::move(event)] = std::move(handler);
  }
  void OnConnect(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    onConnect_ = std::move(callback);
  }
  void OnTokenRefused(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    onTokenRefused_ = std::move(callback);
  }
  Status Emit(std::string_view event, Value arg) override {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mu_);
      if (!connected_) return fail("ws not connected");
      emitted_.push_back({std::string(event), std::move(arg)});
      hook = onEmit;
    }
    if (hook) hook(event);
    return {};
  }
  bool Connected() const override {
    std::lock_guard lock(mu_);
    ++connectedCalls_;
    return connected_;
  }
  // How often the syncer asked; each push asks once, so a test can tell that
  // the loop handled a tick that sent nothing.
  int connectedCalls() const {
    std::lock_guard lock(mu_);
    return connectedCalls_;
  }
  std::string Token() const override {
    std::lock_guard lock(mu_);
    return token_;
  }
  void SetToken(std::string token) override {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  void RefreshAnswered(const std::string& token, int httpStatus) override {
    std::lock_guard lock(mu_);
    answers_.push_back(token + " " + std::to_string(httpStatus));
  }
  std::string BaseURL() const override { return baseUrl; }

  // What the syncer told of each refresh's answer: "<token> <status>".
  std::vector<std::string> refreshAnswers() const {
    std::lock_guard lock(mu_);
    return answers_;
  }
  void clearRefreshAnswers() {
    std::lock_guard lock(mu_);
    answers_.clear();
  }
  // A dial refused for the token, as the client reports it; false when no
  // callback is set.
  bool refuseToken() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mu_);
      callback = onTokenRefused_;
    }
    if (!callback) return false;
    callback();
    return true;
  }

  void setConnected(bool connected) {
    std::lock_guard lock(mu_);
    connected_ = connected;
  }
  // Delivers an inbound event as the reader thread would; false when no
  // handler is registered for it.
  bool deliver(const std::string& event, const std::vector<std::string>& args) {
    EventHandler handler;
    {
      std::lock_guard lock(mu_);
      auto it = handlers_.find(event);
      if (it == handlers_.end()) return false;
      handler = it->second;
    }
    handler(args);
    return true;
  }
  // Runs the connect callback as a completed handshake would.
  void connect() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mu_);
      connected_ = true;
      callback = onConnect_;
    }
    if (callback) callback();
  }
  std::vector<Value> sent(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<Value> out;
    for (const auto& e : emitted_) {
      if (e.event == event) out.push_back(e.arg);
    }
    return out;
  }
  std::vector<std::string> sentEvents() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : emitted_) out.push_back(e.event);
    return out;
  }
  void clearSent() {
    std::lock_guard lock(mu_);
    emitted_.clear();
  }

  std::string baseUrl = "https://cloud.example.localhost";
  // Called after each recorded event; set before the syncer runs.
  std::function<void(std::string_view event)> onEmit;

 private:
  mutable std::mutex mu_;
  std::map<std::string, EventHandler> handlers_;
  std::function<void()> onConnect_;
  std::function<void()> onTokenRefused_;
  std::vector<std::string> answers_;
  bool connected_ = true;
  mutable int connectedCalls_ = 0;
  std::string token_ = "device-token-1";
  std::vector<Emitted> emitted_;
};

class FakeReconciler final : public Triggerable {
 public:
  void Trigger() override {
    std::lock_guard lock(mu_);
    ++triggers_;
  }
  std::optional<ActiveWork> CurrentWork() const override {
    std::lock_guard lock(mu_);
    return work_;
  }
  int triggers() const {
    std::lock_guard lock(mu_);
    return triggers_;
  }
  void setWork(std::optional<ActiveWork> work) {
    std::lock_guard lock(mu_);
    work_ = std::move(work);
  }

 private:
  mutable std::mutex mu_;
  int triggers_ = 0;
  std::optional<ActiveWork> work_;
};

class CapturedLog final : public logging::Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Parsed lines whose "msg" is msg.
  std::vector<nlohmann::json> withMessage(std::string_view msg) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& line : lines_) out += line;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline constexpr const char* kDeviceID = "dev-1";

using testsupport::eventually;

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open((dir.path() / "state.db").string(), credentials, clock);
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    auto writer = audit::Writer::New(db.get(), auditPath().string(), clock);
    ASSERT_TRUE(writer) << writer.error().message();
    auditWriter = std::move(*writer);
    log = std::make_shared<CapturedLog>();
    makeSyncer();
  }

  void makeSyncer(Facts facts = {}) {
    syncer = std::make_unique<Syncer>(link, *db, rec, logging::New("debug", log, clock).component("sync"),
                                      auditWriter.get(), kDeviceID, "linux-abc123", clock, std::move(facts));
  }

  std::filesystem::path auditPath() const { return dir.path() / "audit.log"; }

  // The audit file's entries, in order.
  std::vector<nlohmann::json> auditLines() const {
    std::ifstream in(auditPath());
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  void registerHandlers() { syncer->RegisterHandlers(handlersStop.get_token()); }

  // Runs the syncer on a thread of its own until the test ends; returns once
  // its loop waits on the clock.
  void start() {
    task = std::jthread([this](std::stop_token stop) { syncer->Run(stop); });
    ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; })) << "the loop never waited";
  }
  // Advances the clock and returns once the loop waits again.
  void advance(std::chrono::steady_clock::duration d) {
    clock.advance(d);
    // The loop's wait ends and a new one begins; the old timer is gone
    // only when the loop has moved on.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
  }

  tessal::testsupport::TempDir dir;
  FakeClock clock;
  credstore::FakeCredentialStore credentials;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<audit::Writer> auditWriter;
  std::shared_ptr<CapturedLog> log;
  FakeLink link;
  FakeReconciler rec;
  std::unique_ptr<Syncer> syncer;
  std::stop_source handlersStop;
  std::jthread task;  // last: stopped and joined before the rest goes
};

}  // namespace tessal::sync::testing
