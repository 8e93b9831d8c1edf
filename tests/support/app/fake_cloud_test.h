#pragma once
// A test against the fake cloud: SetUp starts it (or skips the test when it
// cannot run) and makes the app's configuration with every address the
// fake cloud's and an anonymous key (the token route wants one). The test
// target defines TESSAL_SOURCE_TREE, where the fake cloud lives.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "Config/app_config.h"
#include "tests/integration/fake_cloud.h"

namespace tessal::app::testing {

class FakeCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TESSAL_SOURCE_DIR", TESSAL_SOURCE_TREE, 0);
    cloud_.emplace();
    if (!cloud_->problem().empty()) GTEST_SKIP() << cloud_->problem();
    config_.apiBaseURL = QUrl(QString::fromStdString(cloud_->url()));
    config_.dashboardURL = config_.apiBaseURL;
    config_.webappURL = config_.apiBaseURL;
    config_.supabaseAnonKey = "anon";
  }

  std::optional<tessal::testing::FakeCloud> cloud_;
  AppConfig config_;
};

}  // namespace tessal::app::testing
