/*
 * Tests the wire records and the helpers around them. Requests and replies are encoded and decoded
 * again, and hand-written lines check which inputs decodeRequest and decodeResponse accept. The
 * fixed socket paths, the method wire names and the request id format are checked too.
 * Table-driven tests wrap each row in SCOPED_TRACE, so a failure names the row that caused it.
 */
#include "macapp/Sources/HelperKit/messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "macapp/Sources/HelperKit/helper_constants.h"
#include "macapp/Sources/HelperKit/helper_method.h"
#include "macapp/Sources/HelperKit/request_id.h"

namespace tessal::helperkit {
namespace {

using nlohmann::json;

// Every one of the nine members is set, so the round trip can count them all in the encoded
// object.
TunnelConfig sampleConfig() {
  return TunnelConfig{"cHJpdmF0ZQ==", "10.137.0.2", "cHVibGlj", "vpn.localhost", 51820, "10.137.0.1/32",
                      "10.137.0.1", "/usr/bin/wireguard-go", "/opt/tessal/tunseal"};
}

// A complete tunnel object as text; ReadingRules derives its broken variants from it by removing
// or retyping endpointPort.
const char* kTunnel =
    R"({"privateKeyBase64":"a","address":"10.0.0.2","peerPublicKeyBase64":"b","endpointHost":"h.localhost",)"
    R"("endpointPort":51820,"allowedIPs":"10.0.0.1/32","gatewayIP":"10.0.0.1","wireguardGoPath":"/w",)"
    R"("tunsealPath":"/t"})";

TEST(HelperConstants, SocketPathByUser) {
  EXPECT_EQ(HelperConstants::socketPath(false), "/tmp/tessal-helper.sock");
  EXPECT_EQ(HelperConstants::socketPath(true), "/var/run/tessal-helper.sock");
}

// Matching is case-sensitive and the empty string is no name; the order of allHelperMethods is
// pinned as well.
TEST(HelperMethod, WireNamesMatchExactly) {
  EXPECT_EQ(helperMethodFromWireName("tunnelStop"), HelperMethod::tunnelStop);
  EXPECT_EQ(helperMethodFromWireName("TunnelStop"), std::nullopt);
  EXPECT_EQ(helperMethodFromWireName("tunnelstop"), std::nullopt);
  EXPECT_EQ(helperMethodFromWireName(""), std::nullopt);
  std::vector<std::string_view> names;
  for (HelperMethod m : allHelperMethods) names.push_back(wireName(m));
  EXPECT_EQ(names, (std::vector<std::string_view>{"systemStatus", "tunnelStart", "tunnelStop", "tunnelStatus"}));
}

// The size check of 9 proves every required tunnel member is written, none dropped for being empty
// or default.
TEST(RPCRequest, RoundTripsWithTunnel) {
  RPCRequest request{"ID-1", "tunnelStart", sampleConfig()};
  std::string line = encode(request);
  auto read = decodeRequest(line);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->id, "ID-1");
  EXPECT_EQ(read->method, "tunnelStart");
  ASSERT_TRUE(read->tunnel);
  EXPECT_EQ(read->tunnel->endpointPort, 51820);
  EXPECT_EQ(read->tunnel->tunsealPath, "/opt/tessal/tunseal");
  EXPECT_EQ(json::parse(line)["tunnel"].size(), 9u);
}

// Each row states whether the line decodes and, if so, whether a tunnel came with it. A null
// tunnel counts as absent, and an unknown method still decodes because method stays text. A
// fractional port fails because endpointPort is an integer.
TEST(RPCRequest, ReadingRules) {
  struct Row {
    const char* name;
    std::string line;
    bool readable;
    bool hasTunnel;
  };
  std::string t = kTunnel;
  json withoutPort = json::parse(t);
  withoutPort.erase("endpointPort");
  json portAsText = json::parse(t);
  portAsText["endpointPort"] = "51820";
  json portAsFraction = json::parse(t);
  portAsFraction["endpointPort"] = 1.5;
  const Row rows[] = {
      {"plain", R"({"id":"x","method":"systemStatus"})", true, false},
      {"tunnel null reads as absent", R"({"id":"x","method":"tunnelStart","tunnel":null})", true, false},
      {"extra keys ignored", R"({"id":"x","method":"m","extra":[1,2],"tunnel":)" + t + "}", true, true},
      {"unknown method still reads", R"({"id":"x","method":"SystemStatus"})", true, false},
      {"empty id", R"({"id":"","method":"systemStatus"})", true, false},
      {"missing method", R"({"id":"x"})", false, false},
      {"id as number", R"({"id":1,"method":"systemStatus"})", false, false},
      {"method null", R"({"id":"x","method":null})", false, false},
      {"key in other case", R"({"ID":"x","method":"systemStatus"})", false, false},
      {"tunnel missing a member", R"({"id":"x","method":"tunnelStart","tunnel":)" + withoutPort.dump() + "}", false,
       false},
      {"port as text", R"({"id":"x","method":"tunnelStart","tunnel":)" + portAsText.dump() + "}", false, false},
      {"port as fraction", R"({"id":"x","method":"tunnelStart","tunnel":)" + portAsFraction.dump() + "}", false,
       false},
      {"tunnel not an object", R"({"id":"x","method":"tunnelStart","tunnel":[]})", false, false},
      {"array", "[]", false, false},
      {"empty line", "", false, false},
      {"trailing garbage", R"({"id":"x","method":"m"}x)", false, false},
  };
  // The tunnel expectation is checked only for rows that decode.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = decodeRequest(row.line);
    EXPECT_EQ(read.has_value(), row.readable);
    if (read) {
      EXPECT_EQ(read->tunnel.has_value(), row.hasTunnel);
    }
  }
}

// TunnelStatus{} encodes as just {"up":false}, since unset optional members are left out rather
// than written as null.
TEST(RPCResponse, ShapesOfTheThreeConstructors) {
  EXPECT_EQ(json::parse(encode(RPCResponse("a", std::string("boom")))),
            json::parse(R"({"id":"a","ok":false,"error":"boom"})"));
  EXPECT_EQ(json::parse(encode(RPCResponse("", TunnelStatus{}))), json::parse(R"({"id":"","ok":true,"tunnel":{"up":false}})"));
  // The nine values fill SystemStatus in declaration order, so pid is 42 and the encoded status
  // has nine members.
  json status = json::parse(encode(RPCResponse("b", SystemStatus{1, "0.0.1", true, 42, 7, false, true, false, 0})));
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["status"].size(), 9u);
  EXPECT_EQ(status["status"]["pid"], 42);
  EXPECT_FALSE(status.contains("error"));
  EXPECT_FALSE(status.contains("tunnel"));
}

TEST(RPCResponse, RoundTripsTunnelCounters) {
  TunnelStatus up{true, "tessal0", 1700000000, 123, 456};
  auto read = decodeResponse(encode(RPCResponse("c", up)));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->ok());
  ASSERT_TRUE(read->tunnel());
  EXPECT_EQ(read->tunnel()->interface, "tessal0");
  EXPECT_EQ(read->tunnel()->lastHandshakeSec, 1700000000);
  EXPECT_EQ(read->tunnel()->txBytes, 456);
  EXPECT_FALSE(read->status());
}

// Rows in order: no id; a status missing eight required members; rxBytes as text; ok as a string.
TEST(RPCResponse, UnreadableReplies) {
  const char* rows[] = {
      R"({"ok":false})",  // the fixed fallback has no id
      R"({"id":"x","ok":true,"status":{"protocolVersion":1}})",
      R"({"id":"x","ok":true,"tunnel":{"up":true,"rxBytes":"12"}})",
      R"({"id":"x","ok":"yes"})",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    EXPECT_FALSE(decodeResponse(row));
  }
}

// JSON escapes the line breaks, so the encoded line holds no raw \n or \r, and decoding gives back
// the exact original strings.
TEST(Messages, OneLineEvenWithLineBreaksInStrings) {
  std::string line = encode(RPCResponse("a\nb", std::string("first\nsecond\r\u2028")));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  auto read = decodeResponse(line);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id(), "a\nb");
  EXPECT_EQ(read->error(), "first\nsecond\r\u2028");
}

// Dashes sit at 8, 13, 18 and 23. Index 14 is the high digit of byte 6, which the version bits
// force to 4.
TEST(RequestId, CanonicalUpperCaseUuid) {
  std::string a = newRequestId();
  ASSERT_EQ(a.size(), 36u);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(a[i])) || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
  }
  EXPECT_EQ(a[14], '4');
  // Two fresh ids from 122 random bits are expected to differ.
  EXPECT_NE(a, newRequestId());
}

}  // namespace
}  // namespace tessal::helperkit
