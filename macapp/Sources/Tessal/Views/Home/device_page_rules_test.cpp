/*
 * Tests the device page's rules and the engine-load texts. One table maps tray statuses to badge
 * text and tone. Another builds StackStatus variants from one all-up baseline and compares every
 * status row, which describe flattens into one string per row. A last test pins the CPU, memory
 * and load-fraction texts before and after figures exist. Each table loop uses SCOPED_TRACE, so a
 * failing check names its row.
 */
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
  // Five rows, each pairing a tray status with the exact text and BadgeTone that statusBadge must
  // return for it.
  const Row rows[] = {{MenuBarStatus::attention, "Error", BadgeTone::Bad},
                      {MenuBarStatus::paused, "Paused", BadgeTone::Warning},
                      {MenuBarStatus::starting, "Starting up…", BadgeTone::Warning},
                      {MenuBarStatus::running, "Serving", BadgeTone::Good},
                      {MenuBarStatus::inactive, "Ready", BadgeTone::Neutral}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // statusBadge is called once per field, so both text and tone are checked against the same
    // status.
    EXPECT_EQ(statusBadge(row.status).text, row.text);
    EXPECT_EQ(statusBadge(row.status).tone, row.tone);
  }
}

// Each row as "label|detail|flags": ok, broken, restart offered.
QStringList describe(const StackStatus& s) {
  // Flags always come in one order: "ok" or "-" first, then " broken", then " restart". For
  // example, a failed agent listed broken gives "Online|Agent stopped|- broken restart".
  QStringList out;
  for (const StatusRow& row : statusRows(s)) {
    // Flags are appended straight after the detail with no separator, so a row with no flags still
    // ends in "ok" or "-".
    out << row.label + "|" + row.detail + "|" + (row.ok ? "ok" : "-") + (row.broken ? " broken" : "") +
               (row.offersRestart ? " restart" : "");
  }
  return out;
}

TEST(DevicePageRulesTest, StatusRows) {
  // The baseline has every part up on a device. Each case copies it and changes only the fields
  // under test, so a row that differs points straight at those fields.
  const StackStatus allUp{.isOnline = true,
                          .agent = AgentManager::State::running,
                          .tunnelConnected = true,
                          .vm = VMManager::State::running,
                          .ingressUp = true,
                          .ingressHTTPUp = true,
                          .userKeyPinned = true,
                          .actAsDevice = true};
  StackStatus failedAgent = allUp;
  failedAgent.agent = AgentManager::State::failed;
  // Listing the agent in brokenParts is what sets its row's broken flag. The httpDown case shows a
  // row that is not ok but, with brokenParts empty, is not broken.
  failedAgent.brokenParts = {HostingPart::agent};
  StackStatus httpDown = allUp;
  httpDown.ingressHTTPUp = false;
  // A starting runner plus HTTP down makes two rows not ok but not broken, and both still offer a
  // restart.
  httpDown.vm = VMManager::State::starting;
  StackStatus silentTunnel = allUp;
  silentTunnel.tunnelConnected = false;
  // The tunnel's note replaces "Connected" as the row's detail, word for word.
  silentTunnel.tunnelNote = "The tunnel server does not answer: allow UDP port 51820";
  silentTunnel.brokenParts = {HostingPart::tunnel};
  StackStatus held = allUp;
  held.tunnelConnected = false;
  held.tunnelNote = "In use by ada's Tessal: one hosting runs per computer";
  held.tunnelHeld = true;
  // Both parts held by another user's app: the expected tunnel and ingress rows carry no restart,
  // since restarting here cannot free them.
  held.proxyHeld = true;
  StackStatus proxyFailed = allUp;
  // Caddy's message is appended after a fixed sentence in the Public ingress detail. The row stays
  // unbroken and keeps its restart.
  proxyFailed.proxyFailure = "Error: adapting config using caddyfile: /etc/caddy/Caddyfile:1";
  StackStatus refused = allUp;
  refused.vm = VMManager::State::failed;
  // A refused engine is not in brokenParts: the row reads "No access to Docker" and offers no
  // restart.
  refused.engine = EngineAccess::noPermission;
  StackStatus engineDown = refused;
  engineDown.engine = EngineAccess::notRunning;
  // Same failed runner, but the engine is not running and the vm part is listed broken, so this
  // row regains its restart and is flagged broken.
  engineDown.brokenParts = {HostingPart::vm};
  StackStatus pausedOffline{
      .isOnline = false, .networkUp = false, .vm = VMManager::State::failed, .actAsDevice = true, .paused = true};
  StackStatus serviceSilent = allUp;
  // Only isOnline is cleared while networkUp keeps allUp's value. The Internet row therefore tells
  // a silent service apart from a missing network.
  serviceSilent.isOnline = false;
  StackStatus cloudRefuses = allUp;
  // A refusal carries its HTTP status into the Online detail, and the row offers no restart.
  cloudRefuses.cloud = CloudTrouble{CloudTrouble::Kind::refused, 401};
  StackStatus cloudUnreachable = allUp;
  // An unreachable cloud with status 0 gets no HTTP suffix. With 502, "(it answers HTTP 502)" is
  // appended. Both keep the restart.
  cloudUnreachable.cloud = CloudTrouble{CloudTrouble::Kind::unreachable, 0};
  StackStatus cloudAnswers502 = allUp;
  cloudAnswers502.cloud = CloudTrouble{CloudTrouble::Kind::unreachable, 502};
  struct Row {
    const char* name;
    StackStatus in;
    QStringList want;
  };
  // One row per case: its name for the trace, the input status, and the six described rows in page
  // order, from Internet to Management key.
  const Row rows[] = {
      {"all up on a device", allUp,
       {"Internet|Connected|ok", "Online|Agent running|ok restart", "tessal network|Connected|ok restart",
        "Hosting engine|Connected|ok restart", "Public ingress|Reachable|ok restart", "Management key|Trusted|ok"}},
      {"failed agent, listed broken", failedAgent,
       {"Internet|Connected|ok", "Online|Agent stopped|- broken restart", "tessal network|Connected|ok restart",
        "Hosting engine|Connected|ok restart", "Public ingress|Reachable|ok restart", "Management key|Trusted|ok"}},
      {"HTTP forwarder down, runner starting, not yet broken", httpDown,
       {"Internet|Connected|ok", "Online|Agent running|ok restart", "tessal network|Connected|ok restart",
        "Hosting engine|Connecting…|- restart", "Public ingress|No certificates (HTTP is down)|- restart",
        "Management key|Trusted|ok"}},
      {"tunnel without an answer: the row says why", silentTunnel,
       {"Internet|Connected|ok", "Online|Agent running|ok restart",
        "tessal network|The tunnel server does not answer: allow UDP port 51820|- broken restart",
        "Hosting engine|Connected|ok restart", "Public ingress|Reachable|ok restart", "Management key|Trusted|ok"}},
      {"its own proxy refused its configuration: Caddy's words", proxyFailed,
       {"Internet|Connected|ok", "Online|Agent running|ok restart", "tessal network|Connected|ok restart",
        "Hosting engine|Connected|ok restart",
        "Public ingress|The web proxy refused its configuration: Error: adapting config using caddyfile: "
        "/etc/caddy/Caddyfile:1|- restart",
        "Management key|Trusted|ok"}},
      {"held by another user's Tessal: no restart can help", held,
       {"Internet|Connected|ok", "Online|Agent running|ok restart",
        "tessal network|In use by ada's Tessal: one hosting runs per computer|-",
        "Hosting engine|Connected|ok restart", "Public ingress|Another Tessal's web proxy holds the ports|-",
        "Management key|Trusted|ok"}},
      // The engine's cause in the row; no restart where none can help.
      {"engine refuses this user", refused,
       {"Internet|Connected|ok", "Online|Agent running|ok restart", "tessal network|Connected|ok restart",
        "Hosting engine|No access to Docker|-", "Public ingress|Reachable|ok restart", "Management key|Trusted|ok"}},
      {"engine not running", engineDown,
       {"Internet|Connected|ok", "Online|Agent running|ok restart", "tessal network|Connected|ok restart",
        "Hosting engine|Docker Engine not running|- broken restart", "Public ingress|Reachable|ok restart",
        "Management key|Trusted|ok"}},
      {"paused: no restarts", pausedOffline,
       {"Internet|Offline, your apps are unreachable|-", "Online|Agent stopped|-", "tessal network|Not connected|-",
        "Hosting engine|Error|-", "Public ingress|Off|-", "Management key|Not trusted|-"}},
      {"network up, the service silent: not called offline", serviceSilent,
       {"Internet|Network up, Tessal's service doesn't answer|-", "Online|Agent running|ok restart",
        "tessal network|Connected|ok restart", "Hosting engine|Connected|ok restart",
        "Public ingress|Reachable|ok restart", "Management key|Trusted|ok"}},
      // The agent runs, but the cloud turns it away: no restart changes
      // the credential that is refused.
      {"the cloud refuses this computer", cloudRefuses,
       {"Internet|Connected|ok", "Online|The Tessal cloud refuses this computer (HTTP 401)|-",
        "tessal network|Connected|ok restart", "Hosting engine|Connected|ok restart",
        "Public ingress|Reachable|ok restart", "Management key|Trusted|ok"}},
      {"the agent has not reached the cloud for long", cloudUnreachable,
       {"Internet|Connected|ok", "Online|Can't reach the Tessal cloud|- restart", "tessal network|Connected|ok restart",
        "Hosting engine|Connected|ok restart", "Public ingress|Reachable|ok restart", "Management key|Trusted|ok"}},
      {"... its dials answered 502", cloudAnswers502,
       {"Internet|Connected|ok", "Online|Can't reach the Tessal cloud (it answers HTTP 502)|- restart",
        "tessal network|Connected|ok restart", "Hosting engine|Connected|ok restart",
        "Public ingress|Reachable|ok restart", "Management key|Trusted|ok"}},
      {"not a device: no restarts", StackStatus{.agent = AgentManager::State::running},
       {"Internet|Connected|ok", "Online|Agent running|ok", "tessal network|Not connected|-",
        "Hosting engine|Not connected|-",
        "Public ingress|Off|-", "Management key|Not trusted|-"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The lists are compared whole, so order, count and every flag must match.
    EXPECT_EQ(describe(row.in), row.want);
  }
}

// The CPU and memory texts read "measuring…" until every figure they need is known. cpuValueText
// rounds 37.4 to "37 %".
TEST(VmLoadTextsTest, FiguresUntilKnown) {
  using std::nullopt;
  EXPECT_EQ(cpuValueText(nullopt), "measuring…");
  EXPECT_EQ(cpuValueText(37.4), "37 %");
  EXPECT_EQ(memValueText(GiB, nullopt), "measuring…");
  EXPECT_EQ(memValueText(nullopt, 4 * GiB), "measuring…");
  // 1.3 GiB used of 4 GiB total is printed as "1.3 of 4 GB".
  EXPECT_EQ(memValueText(GiB * 13 / 10, 4 * GiB), "1.3 of 4 GB");

  // loadFraction returns nullopt when either side is missing or the total is below 1. It does not
  // clamp, so 6 of 4 gives 1.5.
  EXPECT_EQ(loadFraction(nullopt, 4), nullopt);
  EXPECT_EQ(loadFraction(1, nullopt), nullopt);
  EXPECT_EQ(loadFraction(1, 0), nullopt);  // a total below 1: an empty bar
  EXPECT_EQ(loadFraction(6, 4), 1.5);      // not clamped here
}

}  // namespace
}  // namespace tessal::app
