/*
 * Table tests for the URL helpers: buildWSURL's output and errors, the loopback rule of
 * assertSecureWSTarget applied to URLs built the way the client builds them, and redactToken with
 * a token, without one and on text that does not parse.
 */
#include "agent/internal/api/ws_url.h"

#include <gtest/gtest.h>

namespace tessal::api {
namespace {

TEST(BuildWSURL, DerivesTheDeviceEndpoint) {
  struct Row {
    const char* name;
    const char* base;
    const char* token;
    const char* want;  // URL, or error fragment when wantError
    bool wantError = false;
  };
  // Expected URLs list names in ascending byte order, so "EIO" with its capital E comes before
  // "a"; in the override row the base's EIO=3 and token=old are replaced while both "a" values
  // keep their base order, 1 then 0, and in the escape row a space becomes "+", "&" becomes %26
  // and "=" becomes %3D.
  const Row rows[] = {
      {"https with root path", "https://cloud.example.com/", "tok", "wss://cloud.example.com/ws/devices/?EIO=4&token=tok&transport=websocket"},
      {"http with port", "http://localhost:8080", "tok", "ws://localhost:8080/ws/devices/?EIO=4&token=tok&transport=websocket"},
      {"scheme in capitals", "HTTPS://h", "t", "wss://h/ws/devices/?EIO=4&token=t&transport=websocket"},
      {"ws and wss stay", "wss://h/x", "t", "wss://h/x/ws/devices/?EIO=4&token=t&transport=websocket"},
      {"base path trailing slashes dropped", "https://h/api//", "t", "wss://h/api/ws/devices/?EIO=4&token=t&transport=websocket"},
      {"empty token left out", "https://h", "", "wss://h/ws/devices/?EIO=4&transport=websocket"},
      {"base query kept and overridden", "https://h/?b=2&EIO=3&a=1&token=old&a=0", "new",
       "wss://h/ws/devices/?EIO=4&a=1&a=0&b=2&token=new&transport=websocket"},
      {"token escaped", "https://h", "a b&c=d", "wss://h/ws/devices/?EIO=4&token=a+b%26c%3Dd&transport=websocket"},
      {"ipv6 host", "ws://[::1]:9000", "t", "ws://[::1]:9000/ws/devices/?EIO=4&token=t&transport=websocket"},
      {"ftp refused as written", "FtP://h", "t", R"(unsupported scheme "FtP")", true},
      {"no scheme", "//h/x", "t", R"(unsupported scheme "")", true},
      {"bad port", "http://h:x", "t", R"(parse base url: parse "http://h:x": invalid port ":x" after host)", true},
      {"control character", "http://h/\n", "t", "net/url: invalid control character in URL", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = buildWSURL(row.base, row.token);
    if (row.wantError) {
      // On an unexpected success the built URL is printed.
      ASSERT_FALSE(got) << *got;
      // Errors are matched by fragment, so a row names only the part it checks, such as the
      // wrapped parse message.
      EXPECT_NE(got.error().message().find(row.want), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, row.want);
    }
  }
}

TEST(AssertSecureWSTarget, PlainTextOnlyToThisMachine) {
  struct Row {
    const char* name;
    const char* base;  // through buildWSURL, as the client does
    const char* refusal;  // nullptr: passes
  };
  const Row rows[] = {
      {"https to any host", "https://10.0.0.5", nullptr},
      {"http to localhost", "http://localhost:8080", nullptr},
      {"http to LOCALHOST", "http://LOCALHOST", nullptr},
      {"ws to ipv4 loopback", "ws://127.0.0.1:1", nullptr},
      {"ws to ipv6 loopback", "ws://[::1]", nullptr},
      {"http to a remote address", "http://10.0.0.5",
       R"(refusing plaintext ws:// to remote host "10.0.0.5" (use https/wss))"},
      {"other loopback addresses do not count", "http://127.0.0.2", R"(remote host "127.0.0.2")"},
      {"a name under localhost does not count", "http://cloud.localhost", R"(remote host "cloud.localhost")"},
      {"a name merely starting with localhost", "http://localhost.example.com", R"(remote host "localhost.example.com")"},
      {"host in capitals named in lower case", "http://Cloud.Example.COM", R"(remote host "cloud.example.com")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A token is always given so every built URL carries one, the case the check exists for.
    auto wsUrl = buildWSURL(row.base, "secret");
    ASSERT_TRUE(wsUrl) << wsUrl.error().message();
    auto ok = assertSecureWSTarget(*wsUrl);
    if (row.refusal == nullptr) {
      EXPECT_TRUE(ok) << ok.error().message();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_NE(ok.error().message().find(row.refusal), std::string::npos) << ok.error().message();
    }
  }
  // A URL with a bad port never reaches the host check; rfind at position 0 tests that the message
  // begins with the wrap prefix.
  auto bad = assertSecureWSTarget("ws://h:x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("parse ws url: ", 0), 0u) << bad.error().message();
}

TEST(RedactToken, HidesOnlyAPresentToken) {
  // The escaped token "s3cr%2Ft" is replaced whole, and the other parameters keep their order.
  EXPECT_EQ(redactToken("wss://h/ws/devices/?EIO=4&token=s3cr%2Ft&transport=websocket"),
            "wss://h/ws/devices/?EIO=4&token=REDACTED&transport=websocket");
  // Without a token the URL comes back unchanged.
  EXPECT_EQ(redactToken("wss://h/ws/devices/?EIO=4&transport=websocket"),
            "wss://h/ws/devices/?EIO=4&transport=websocket");
  // Never echo text that does not even parse: it might hold the token.
  EXPECT_EQ(redactToken("ws://h:x/?token=s3cret"), "");
}

}  // namespace
}  // namespace tessal::api
