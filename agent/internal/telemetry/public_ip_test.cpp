/*
 * Tests the echo answer parser, the ten-minute cache of the public address and the real HTTP fetch
 * against a local server. The cache tests drive PublicIPCache with a FakeClock and a table-backed
 * fetcher that records every URL it is asked for. The number of recorded questions shows when a
 * value came from the cache and when the services were asked again.
 */
#include "agent/internal/telemetry/public_ip.h"

#include <gtest/gtest.h>

#include <map>

#include "common/test_http_server.h"

namespace tessal::telemetry {
namespace {

using namespace std::chrono_literals;

// Only a single well-formed address survives. Blanks and line ends around it are trimmed, while
// extra text, a second address or an octet with a leading zero gives "".
TEST(ParseEchoAnswer, AnAddressAndNothingElse) {
  struct Row {
    const char* name;
    const char* body;
    const char* want;
  };
  const Row rows[] = {
      {"ipv4 with line break", "203.0.113.7\n", "203.0.113.7"},
      {"ipv6 with blanks", "  2001:db8::7 \r\n", "2001:db8::7"},
      {"html error page", "<html><body>502 Bad Gateway</body></html>", ""},
      {"two addresses", "203.0.113.7 203.0.113.8", ""},
      {"leading zero octet", "203.0.113.07", ""},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parseEchoAnswer(row.body), row.want);
  }
}

// Echo services that answer from a table; counts the questions.
struct FakeEchoes {
  std::map<std::string, Result<std::string>> answers;
  std::vector<std::string> asked;

  EchoFetcher fetcher() {
    // Captures this, so the FakeEchoes must outlive every call of the returned fetcher. A URL
    // missing from answers fails like an unreachable service.
    return [this](const std::string& url, std::stop_token) -> Result<std::string> {
      asked.push_back(url);
      auto it = answers.find(url);
      if (it == answers.end()) return fail("dial tcp: connection refused");
      return it->second;
    };
  }
};

TEST(PublicIPCache, FirstAddressWinsAndIsKeptForTenMinutes) {
  FakeClock clock;
  FakeEchoes echoes;
  echoes.answers.emplace("https://a", "<html>oops</html>");
  echoes.answers.emplace("https://b", "203.0.113.7\n");
  echoes.answers.emplace("https://c", "198.51.100.1");
  PublicIPCache cache(clock, {"https://a", "https://b", "https://c"}, echoes.fetcher());

  // Service a answers with HTML, which parses to "", so b is asked next and c is never asked.
  EXPECT_EQ(cache.get({}), "203.0.113.7");
  EXPECT_EQ(echoes.asked, (std::vector<std::string>{"https://a", "https://b"}));

  clock.advance(9min + 59s);
  EXPECT_EQ(cache.get({}), "203.0.113.7");
  EXPECT_EQ(echoes.asked.size(), 2u);

  // At exactly 10 minutes the value is no longer fresh, so a and b are asked again: 2 + 2 = 4.
  clock.advance(1s);
  echoes.answers.at("https://b") = "203.0.113.8";
  EXPECT_EQ(cache.get({}), "203.0.113.8");
  EXPECT_EQ(echoes.asked.size(), 4u);
}

TEST(PublicIPCache, FailuresKeepThePreviousValueAndAreNotCached) {
  FakeClock clock;
  FakeEchoes echoes;
  PublicIPCache cache(clock, {"https://a", "https://b", "https://c"}, echoes.fetcher());
  EXPECT_EQ(cache.get({}), "");
  EXPECT_EQ(cache.get({}), "");
  // Each get asks all three services when none answers: 2 × 3 = 6.
  EXPECT_EQ(echoes.asked.size(), 6u) << "each collection asks again";

  echoes.answers.emplace("https://c", "203.0.113.7");
  EXPECT_EQ(cache.get({}), "203.0.113.7");
  echoes.answers.clear();
  clock.advance(11min);
  EXPECT_EQ(cache.get({}), "203.0.113.7") << "a stale value beats none";
  EXPECT_EQ(cache.get({}), "203.0.113.7");
  // The first two calls ask 6 times, the call where c answers asks 3 more, and each of the two
  // stale calls asks 3: 6 + 3 + 3 + 3 = 15.
  EXPECT_EQ(echoes.asked.size(), 3u * 5) << "a stale value is asked again each time";
}

TEST(FetchEcho, ReadsAtMost64BytesWhateverTheStatus) {
  tessal::testing::TestHttpServer server([](const tessal::testing::RecordedRequest& req) {
    if (req.target == "/error") return tessal::testing::httpAnswer(500, "198.51.100.4\n", "text/plain");
    if (req.target == "/padded") {
      return tessal::testing::httpAnswer(200, "198.51.100.5" + std::string(100, ' ') + "x", "text/plain");
    }
    // Default route: 64 blanks come before the address, so the 64 bytes that are read hold only
    // blanks.
    return tessal::testing::httpAnswer(200, std::string(64, ' ') + "198.51.100.6", "text/plain");
  });
  auto error = fetchEcho(server.url() + "/error", {});
  ASSERT_TRUE(error.has_value()) << error.error().message();
  // The 500 status does not stop the body from being used.
  EXPECT_EQ(parseEchoAnswer(*error), "198.51.100.4");

  auto padded = fetchEcho(server.url() + "/padded", {});
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->size(), 64u);
  EXPECT_EQ(parseEchoAnswer(*padded), "198.51.100.5") << "the trailing x lies beyond the 64 bytes";

  auto late = fetchEcho(server.url() + "/late", {});
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(parseEchoAnswer(*late), "");
  // requests()[0] is the /error request, the first one made.
  EXPECT_EQ(server.requests()[0].method, "GET");
}

}  // namespace
}  // namespace tessal::telemetry
