#pragma once
// A test of AppState against the fake cloud (fake_cloud_test.h), with
// helpers to read its requests and to turn the real event loop (the cloud's
// answers) together with the virtual one.

#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "AppState/app_state.h"
#include "tests/support/app/app_state_fixture.h"
#include "tests/support/app/fake_cloud_test.h"

namespace tessal::app::testing {

class CloudAppStateTest : public FakeCloudTest {
 protected:
  // The request that lists the account's devices.
  static constexpr const char* kDevices = "GET /devices";

  void storeSession(std::chrono::seconds expiresIn) {
    Session s{"old-access", "old-refresh", f_.scheduler.wallNow() + expiresIn, {"user-1", std::nullopt}};
    SessionStore(f_.secrets).save(s);
  }

  size_t requestsTo(const std::string& request) {
    auto all = requests();
    return std::count(all.begin(), all.end(), request);
  }

  // One scripted answer for every request to a route.
  void reply(const std::string& method, const std::string& path, int status, const std::string& body) {
    cloud_->call("POST", "/rest-reply", {{"method", method}, {"path", path}, {"status", status}, {"body", body}});
  }

  // The account's default key as the cloud hands it out.
  void replyAccountKey(std::string line) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    reply("GET", "/ssh-keys/default/public", 200, nlohmann::json{{"public_key", line}, {"name", "default"}}.dump());
  }

  // Turns the real loop (the cloud's answers) and the virtual one together.
  void settle(const std::function<bool()>& done) {
    bool ok = QTest::qWaitFor(
        [&] {
          f_.scheduler.runPending();
          return done();
        },
        10000);
    ASSERT_TRUE(ok);
  }

  AppStateFixture f_;
};

}  // namespace tessal::app::testing
