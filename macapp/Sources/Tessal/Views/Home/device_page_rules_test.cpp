#include "Views/Home/device_page_rules.h"

#include <gtest/gtest.h>

#include "Design/tones.h"
#include "Views/Home/vm_load_texts.h"
#include "tests/support/app/byte_units.h"

namespace tessal::app {
namespace {

using testing::GiB;

TEST(DevicePageRulesTest, BadgeFromTheTrayStatus) {
  struct Row {
    MenuBarStatus status;
    const char* text;
    int tone;
  };
  const Row rows[] = {{MenuBarStatus::attention, "Error", BadgeTone::Bad},
                      {MenuBarStatus::paused, "Paused", BadgeTone::Warning},
                      {MenuBarStatus::starting, "Starting up…", BadgeTone::Warning},
                      {MenuBarStatus::running, "Serving", BadgeTone::Good},
                      {MenuBarStatus::inactive, "Ready", BadgeTone::Neutral}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(statusBadge(row.status).text, row.text);
    EXPECT_EQ(statusBadge(row.status).tone, row.tone);
  }
}

// Each row as "label|detail|flags": ok, broken, restart offered.
QStringList describe(const StackStatus& s) {
  QStringList out;
  for (const StatusRow& row : statusRows(s)) {
    out << row.label + "|" + row.detail + "|" + (row.ok ? "ok" : "-") + (row.broken ? " broken" : "") +
               (row.offersRestart ? " restart" : "");
  }
  return out;
}

TEST(DevicePageRulesTest, StatusRows) {
  const StackStatus allUp{.isOnline = true,
                          .agent = AgentManager::State::running,
                          .tunnelUp = true,
                          .vm = VMManager::State::running,
                          .ingressUp = true,
                          .ingressHTTPUp = true,
                          .userKeyPinned = true,
                          .actAsDevice = true};
  StackStatus failedAgent = allUp;
  failedAgent.agent = AgentManager::State::failed;
  failedAgent.brokenParts = {HostingPart::agent};
  StackStatus httpDown = allUp;
  httpDown.ingressHTTPUp = false;
  httpDown.vm = VMManager::State::starting;
  StackStatus pausedOffline{.isOnline = false, .vm = VMManager::State::failed, .actAsDevice = true, .paused = true};
  struct Row {
    const char* name;
    StackStatus in;
    QStringList want;
  };
  const Row rows[] = {
      {"all up on a device", allUp,
       {"Internet|Connected|ok", "Online|Agent running|ok restart", "tessal network|Connected|ok restart",
        "Hosting VM|Running|ok restart", "Public ingress|Reachable|ok restart", "Management key|Trusted|ok"}},
      {"failed agent, listed broken", failedAgent,
       {"Internet|Connected|ok", "Online|Agent stopped|- broken restart", "tessal network|Connected|ok restart",
        "Hosting VM|Running|ok restart", "Public ingress|Reachable|ok restart", "Management key|Trusted|ok"}},
      {"HTTP forwarder down, VM starting, not yet broken", httpDown,
       {"Internet|Connected|ok", "Online|Agent running|ok restart", "tessal network|Connected|ok restart",
        "Hosting VM|Starting…|- restart", "Public ingress|No certificates (HTTP is down)|- restart",
        "Management key|Trusted|ok"}},
      {"paused: no restarts", pausedOffline,
       {"Internet|Offline, your apps are unreachable|-", "Online|Agent stopped|-", "tessal network|Not connected|-",
        "Hosting VM|Error|-", "Public ingress|Off|-", "Management key|Not trusted|-"}},
      {"not a device: no restarts", StackStatus{.agent = AgentManager::State::running},
       {"Internet|Connected|ok", "Online|Agent running|ok", "tessal network|Not connected|-", "Hosting VM|Off|-",
        "Public ingress|Off|-", "Management key|Not trusted|-"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(describe(row.in), row.want);
  }
}

TEST(DevicePageRulesTest, ReservationCutsMemoryToWholeGigabytes) {
  EXPECT_EQ(reservationText(4, 6144), "4 cores · 6 GB");
  EXPECT_EQ(reservationText(2, 2560), "2 cores · 2 GB");
}

TEST(VmLoadTextsTest, FiguresUntilKnown) {
  using std::nullopt;
  EXPECT_EQ(cpuValueText(nullopt), "measuring…");
  EXPECT_EQ(cpuValueText(37.4), "37 %");
  EXPECT_EQ(memValueText(GiB, nullopt), "measuring…");
  EXPECT_EQ(memValueText(nullopt, 4 * GiB), "measuring…");
  EXPECT_EQ(memValueText(GiB * 13 / 10, 4 * GiB), "1.3 of 4 GB");
  EXPECT_EQ(diskValueText(GiB, nullopt), "measuring…");
  EXPECT_EQ(diskValueText(nullopt, 32 * GiB), "32 GB capacity");
  EXPECT_EQ(diskValueText(GiB * 5 / 2, 32 * GiB), "2.5 of 32 GB");

  EXPECT_EQ(loadFraction(nullopt, 4), nullopt);
  EXPECT_EQ(loadFraction(1, nullopt), nullopt);
  EXPECT_EQ(loadFraction(1, 0), nullopt);  // a total below 1: an empty bar
  EXPECT_EQ(loadFraction(6, 4), 1.5);      // not clamped here
}

TEST(VmLoadTextsTest, DiskSizeAndTheSizesItCanGrowTo) {
  struct Row {
    const char* name;
    std::optional<int64_t> sampled;
    int configured;
    int current;
    std::vector<int> options;
  };
  const Row rows[] = {
      {"sampled 100 GiB", 100 * GiB, 32, 100, {128, 256}},
      {"sampled just under 64 GiB", 64 * GiB - 1, 256, 63, {64, 128, 256}},
      {"sampled 256 GiB: nothing to offer", 256 * GiB, 32, 256, {}},
      {"unknown: the configured size", std::nullopt, 32, 32, {64, 128, 256}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(currentDiskGiB(row.sampled, row.configured), row.current);
    EXPECT_EQ(expandOptions(row.current), row.options);
  }
  EXPECT_EQ(gigabytesText(32), "32 GB");
}

}  // namespace
}  // namespace tessal::app
