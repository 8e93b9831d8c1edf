#pragma once
// A test against the fake cloud: SetUp starts it (or skips the test when it
// cannot run) and makes the app's configuration with every address the
// fake cloud's and an anonymous key (the token route wants one), and the
// test reads the requests the cloud got. The test target defines
// TESSAL_SOURCE_TREE, where the fake cloud lives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Config/app_config.h"
#include "tests/integration/fake_cloud.h"

namespace tessal::app::testing {

class FakeCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TESSAL_SOURCE_DIR", TESSAL_SOURCE_TREE, 0);
    startCloud();
    if (!cloud_->problem().empty()) GTEST_SKIP() << cloud_->problem();
  }

  // A cloud of its own, in place of the one running (which ends first and
  // leaves nothing to the new one), and the configuration for it.
  void startCloud() {
    cloud_.reset();
    cloud_.emplace(cloudArguments());
    config_.apiBaseURL = QUrl(QString::fromStdString(cloud_->url()));
    config_.dashboardURL = config_.apiBaseURL;
    config_.webappURL = config_.apiBaseURL;
    config_.supabaseAnonKey = "anon";
  }

  // The fake cloud's command-line arguments (a test of the stand-in gives
  // "--stand-in" and its options).
  virtual std::vector<std::string> cloudArguments() const { return {}; }

  // The cloud's requests so far, "METHOD /path" without the query.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    auto state = cloud_->state();
    for (const auto& r : state["rest"]) {
      auto path = r["path"].get<std::string>();
      out.push_back(r["method"].get<std::string>() + " " + path.substr(0, path.find('?')));
    }
    return out;
  }

  // The recorded requests to one route.
  std::vector<nlohmann::ordered_json> recorded(const std::string& request) {
    std::vector<nlohmann::ordered_json> out;
    auto state = cloud_->state();  // kept: the loop reads into it
    for (const auto& r : state["rest"]) {
      if (r["method"].get<std::string>() + " " + r["path"].get<std::string>() == request) out.push_back(r);
    }
    return out;
  }

  std::optional<tessal::testing::FakeCloud> cloud_;
  AppConfig config_;
};

// Whether want appears in all, in its order, with anything between.
inline bool isSubsequence(const std::vector<std::string>& want, const std::vector<std::string>& all) {
  auto it = all.begin();
  for (const auto& w : want) {
    it = std::find(it, all.end(), w);
    if (it == all.end()) return false;
    ++it;
  }
  return true;
}

}  // namespace tessal::app::testing
