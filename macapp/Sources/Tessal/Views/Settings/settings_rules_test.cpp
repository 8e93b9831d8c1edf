#include "settings_rules.h"

#include <gtest/gtest.h>

#include "tests/support/app/byte_units.h"

namespace tessal::app {
namespace {

using testing::GiB;

TEST(SettingsRulesTest, StorageTextFallsBackStepByStep) {
  const struct {
    const char* name;
    std::optional<int64_t> used, total, file;
    int configured;
    const char* want;
  } rows[] = {
      {"no figures at all", {}, {}, {}, 32, "32 GB"},
      {"a used figure alone counts for nothing", 5 * GiB, {}, {}, 64, "64 GB"},
      {"sampled total, no used", {}, 64 * GiB, {}, 32, "64 GB capacity"},
      {"the disk file's size when nothing is sampled", {}, {}, 128 * GiB, 32, "128 GB capacity"},
      {"the sampled total before the file", {}, 64 * GiB, 128 * GiB, 32, "64 GB capacity"},
      {"both: one decimal used, none capacity", static_cast<int64_t>(3.24 * GiB), 64 * GiB, {}, 32, "3.2 of 64 GB"},
      {"used against the file's size", 3 * GiB / 2, {}, 32 * GiB, 32, "1.5 of 32 GB"},
      {"capacity rounds, not cuts", {}, static_cast<int64_t>(63.6 * GiB), {}, 32, "64 GB capacity"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(storageValueText(r.used, r.total, r.file, r.configured), r.want);
  }
}

TEST(SettingsRulesTest, StorageGrowsOnlyToLargerSizes) {
  const struct {
    const char* name;
    std::optional<int64_t> total;
    int configured;
    std::vector<int> want;
  } rows[] = {
      {"nothing sampled, the default size", {}, 32, {64, 128, 256}},
      {"nothing sampled, a stored 64", {}, 64, {128, 256}},
      {"exactly 64 GiB sampled", 64 * GiB, 32, {128, 256}},
      {"a sampled total wins over the stored size", 64 * GiB, 128, {128, 256}},
      {"just under 64 GiB counts as 63", 64 * GiB - 1, 32, {64, 128, 256}},
      {"at the largest", 256 * GiB, 32, {}},
      {"beyond the largest", 300 * GiB, 32, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(storageExpandSizes(r.total, r.configured), r.want);
  }
}

TEST(SettingsRulesTest, NewEngineValuesWaitOnlyWhileTheRunnerRunsWithOthers) {
  using K = VMManager::State;
  const struct {
    const char* name;
    K::Kind vm;
    std::optional<int> runningCPUs, runningMemoryMB;
    bool want;
  } rows[] = {
      {"running with the stored values", K::running, 2, 4096, false},
      {"running with other processors", K::running, 4, 4096, true},
      {"running with other memory", K::running, 2, 8192, true},
      {"starting with other values", K::starting, 4, 8192, false},
      {"failed after a start with other values", K::failed, 4, 8192, false},
      {"stopped: no runner, no values", K::stopped, {}, {}, false},
      {"running, but no start seen", K::running, {}, {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(enginePendingRestart({r.vm, {}}, 2, 4096, r.runningCPUs, r.runningMemoryMB), r.want);
  }
}

TEST(SettingsRulesTest, VersionTextFillsMissingParts) {
  EXPECT_EQ(appVersionText("", ""), "dev (0)");
  EXPECT_EQ(appVersionText("1.4", "27"), "1.4 (27)");
  EXPECT_EQ(appVersionText("1.4", ""), "1.4 (0)");
  EXPECT_EQ(appVersionText("", "27"), "dev (27)");
}

}  // namespace
}  // namespace tessal::app
