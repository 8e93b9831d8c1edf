/*
 * Tests RequestHandler through handle. Each request line goes to a fresh handler that shares one
 * TunnelManager and one AuditLog kept in a temporary folder. The reply is parsed as JSON, and the
 * audit file is read again to see which record, if any, the call added. The tunnel tools point at
 * paths that do not exist, so no tunnel comes up in the shared fixture. The tests also check that
 * the private key's text never reaches the audit file.
 */
#include "macapp/Sources/TessalHelper/request_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "common/lines.h"
#include "tests/support/program_runner.h"

namespace tessal::helper {
namespace {

namespace tt = testsupport;
using nlohmann::json;

// Fixed base64 keys used as the private and peer keys of tunnelStart requests; kPrivateKey is
// later searched for in the audit file.
constexpr const char* kPrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
constexpr const char* kPeerKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

json tunnelStart(const std::string& privateKey, const std::string& address = "10.137.0.2") {
  json tunnel = {{"privateKeyBase64", privateKey}, {"address", address},
                 {"peerPublicKeyBase64", kPeerKey}, {"endpointHost", "127.0.0.1"},
                 {"endpointPort", 51820},           {"allowedIPs", "10.137.0.1/32"},
                 {"gatewayIP", "10.137.0.1"},       {"wireguardGoPath", "/bin/sh"},
                 {"tunsealPath", "/bin/sh"}};
  return {{"id", "S"}, {"method", "tunnelStart"}, {"tunnel", tunnel}};
}

class RequestHandlerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before audit_ opens audit.log inside
  // it.
  RequestHandlerTest()
      : tunnels_(tools()), audit_((dir_.path() / "audit.log").string()) {}

  // With wireguard-go missing, TunnelManager::start fails at isExecutableFile, before it looks at
  // keys or fields.
  static TunnelTools tools() {
    TunnelTools t;
    t.wireguardGo = "/nonexistent/wireguard-go";
    t.uapiDir = "/nonexistent/wireguard";
    return t;
  }

  // A new handler per call shows that no state is kept in the handler between calls; a reply must
  // fit on one line, as the requests do.
  json ask(const std::string& line) {
    RequestHandler handler(tunnels_, audit_, std::chrono::system_clock::now());
    std::string reply = handler.handle(line, peer_);
    EXPECT_EQ(reply.find('\n'), std::string::npos);
    return json::parse(reply);
  }

  // Parses each line of the audit file as its own JSON record; counting records before and after a
  // call shows what that call appended.
  std::vector<json> auditRecords() {
    std::vector<json> out;
    std::string text = tt::readText(audit_.path());
    Lines lines(text);
    for (std::string_view line; lines.next(line);) out.push_back(json::parse(line));
    return out;
  }

  tt::TempDir dir_;
  TunnelManager tunnels_;
  AuditLog audit_;
  // The caller as the audit records show it: pid 4321, uid 1000.
  helperkit::PeerInfo peer_{4321, 1000};
};

// Rows run in order against the same audit file. "TunnelStop" shows that method names match case
// for case. A missing config and tunnelStatus add no record, while tunnelStop with nothing running
// succeeds and is audited.
TEST_F(RequestHandlerTest, RepliesAndAuditRecordsPerMethod) {
  struct Row {
    const char* name;
    std::string line;
    json reply;                 // compared whole, except the status payload
    std::optional<json> audit;  // the record without "ts", or none
  };
  const Row rows[] = {
      {"empty line", "", {{"id", "?"}, {"ok", false}, {"error", "malformed request"}},
       json{{"event", "malformed"}, {"pid", 4321}, {"uid", 1000}}},
      {"unknown method", R"({"id":"U","method":"TunnelStop"})",
       {{"id", "U"}, {"ok", false}, {"error", "unknown method: TunnelStop"}},
       json{{"event", "unknown_method"}, {"method", "TunnelStop"}, {"pid", 4321}, {"uid", 1000}}},
      {"start without config", R"({"id":"M","method":"tunnelStart","tunnel":null})",
       {{"id", "M"}, {"ok", false}, {"error", "tunnelStart: missing config"}}, std::nullopt},
      {"status when idle", R"({"id":"T","method":"tunnelStatus"})",
       {{"id", "T"}, {"ok", true}, {"tunnel", {{"up", false}}}}, std::nullopt},
      {"stop when idle", R"({"id":"P","method":"tunnelStop"})",
       {{"id", "P"}, {"ok", true}, {"tunnel", {{"up", false}}}},
       json{{"event", "ok"}, {"method", "tunnelStop"}, {"pid", 4321}, {"uid", 1000}}},
      {"start failing", tunnelStart(kPrivateKey).dump(),
       {{"id", "S"}, {"ok", false}, {"error", "wireguard-go nicht gefunden: /nonexistent/wireguard-go"}},
       json{{"event", "error"},
            {"method", "tunnelStart"},
            {"pid", 4321},
            {"uid", 1000},
            {"err", "wireguard-go nicht gefunden: /nonexistent/wireguard-go"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Counting before each row keeps the comparison independent of what earlier rows wrote.
    size_t before = auditRecords().size();
    EXPECT_EQ(ask(row.line), row.reply);
    auto records = auditRecords();
    if (!row.audit) {
      EXPECT_EQ(records.size(), before);
      continue;
    }
    ASSERT_EQ(records.size(), before + 1);
    json last = records.back();
    // The timestamp changes from run to run, so only its type is checked before it is dropped from
    // the comparison.
    EXPECT_TRUE(last["ts"].is_string());
    last.erase("ts");
    EXPECT_EQ(last, *row.audit);
  }
  // Even the failing start, which carried kPrivateKey, left no trace of the key in the audit file.
  EXPECT_EQ(tt::readText(audit_.path()).find(kPrivateKey), std::string::npos);
}

// systemStatus describes the helper process itself: its pid, whether getuid is 0, and no tunnel
// while none was started.
TEST_F(RequestHandlerTest, SystemStatus) {
  json reply = ask(R"({"id":"A","method":"systemStatus"})");
  EXPECT_EQ(reply["ok"], true);
  const json& status = reply["status"];
  EXPECT_EQ(status["protocolVersion"], 1);
  EXPECT_EQ(status["helperVersion"], "0.0.1");
  EXPECT_EQ(status["pid"], ::getpid());
  EXPECT_EQ(status["runningAsRoot"], ::getuid() == 0);
  EXPECT_EQ(status["tunnelUp"], false);
  EXPECT_EQ(status["agentRunning"], false);
  EXPECT_EQ(status["vmRunning"], false);
  EXPECT_EQ(status["containerCount"], 0);
  EXPECT_GE(status["uptimeSeconds"].get<int64_t>(), 0);
  EXPECT_EQ(auditRecords().back()["event"], "ok");
}

// /bin/true passes isExecutableFile, so start goes on to its key and field checks; each row is
// refused there before any process is launched.
TEST_F(RequestHandlerTest, TunnelStartChecksBeforeRunningAnything) {
  TunnelTools withTool = tools();
  withTool.wireguardGo = "/bin/true";  // never started: every row fails before that
  TunnelManager tunnels(withTool);
  struct Row {
    json request;
    const char* error;
  };
  // Padded with two "=", so it does not decode to the 32 bytes base64ToHex demands and start
  // reports the keys as invalid.
  const std::string key31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
  const Row rows[] = {
      {tunnelStart(key31), "ungültige WireGuard-Keys"},
      {tunnelStart(kPrivateKey, "10.137.0.2\nprivate_key=00"), "invalid tunnel configuration: address"},
      {[&] {
         json r = tunnelStart(kPrivateKey);
         r["tunnel"]["endpointHost"] = "-oProxyCommand=x";
         return r;
       }(),
       "invalid tunnel configuration: endpointHost"},
      {[&] {
         json r = tunnelStart(kPrivateKey);
         r["tunnel"]["allowedIPs"] = "10.0.0.0/8 dev lo";
         return r;
       }(),
       "invalid tunnel configuration: allowedIPs"},
      {[&] {
         json r = tunnelStart(kPrivateKey);
         r["tunnel"]["allowedIPs"] = "127.0.0.0/8";  // the endpoint's own packets would enter the tunnel
         return r;
       }(),
       "invalid tunnel configuration: allowedIPs"},
  };
  // One handler serves all rows. Each refusal is audited with the same text under "err" as the
  // reply's "error".
  RequestHandler handler(tunnels, audit_, std::chrono::system_clock::now());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    json reply = json::parse(handler.handle(row.request.dump(), peer_));
    EXPECT_EQ(reply["error"], row.error);
    EXPECT_EQ(auditRecords().back()["err"], row.error);
  }
  EXPECT_EQ(tt::readText(audit_.path()).find(kPrivateKey), std::string::npos);
}

}  // namespace
}  // namespace tessal::helper
