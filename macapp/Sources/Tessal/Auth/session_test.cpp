/*
 * Checks the session decoding rules row by row: which keys are required, how the expiry is chosen
 * among expires_at, expires_in and the one-hour default, how a missing, null or wrongly typed
 * email is treated, and that key names must match exactly. A second test checks that the encoded
 * record has a fixed set of keys in a fixed order. It also checks that the record decodes to the
 * same absolute expiry whatever the decode time.
 */
#include "Auth/session.h"

#include <gtest/gtest.h>

#include "Core/strict_json.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A fixed decode time, so expected expiries such as kNow + 120 s are exact.
const Clock::time_point kNow = Clock::time_point(1'700'000'000s);

TEST(SessionTest, DecodingRules) {
  // The fragments end with a comma, so rows join them with the expiry key and the user into one
  // object.
  const std::string tokens = R"("access_token":"at","refresh_token":"rt",)";
  const std::string user = R"("user":{"id":"u1","email":"a@b.localhost"})";
  struct Row {
    const char* name;
    std::string json;
    std::optional<Clock::time_point> expiresAt;  // none: the decode fails
    // Rows with a null, absent or invalid email override this with nullopt.
    std::optional<std::string> email = "a@b.localhost";
  } rows[] = {
      {"expires_in 120, no expires_at", "{" + tokens + R"("expires_in":120,)" + user + "}", kNow + 120s},
      {"neither key: one hour", "{" + tokens + user + "}", kNow + 3600s},
      {"expires_at null, expires_in used", "{" + tokens + R"("expires_at":null,"expires_in":60,)" + user + "}",
       kNow + 60s},
      {"expires_at wins over expires_in", "{" + tokens + R"("expires_at":1700000500.25,"expires_in":60,)" + user + "}",
       Clock::time_point(1'700'000'500'250ms)},
      {"expires_at as a string", "{" + tokens + R"("expires_at":"1700000500",)" + user + "}", std::nullopt},
      {"expires_in as a string", "{" + tokens + R"("expires_in":"60",)" + user + "}", std::nullopt},
      {"expires_at beyond the clock", "{" + tokens + R"("expires_at":1e300,)" + user + "}", std::nullopt},
      {"no user", "{" + tokens + R"("expires_in":60})", std::nullopt},
      {"user without id", "{" + tokens + R"("user":{"email":"a@b.localhost"}})", std::nullopt},
      {"email null", "{" + tokens + R"("user":{"id":"u1","email":null}})", kNow + 3600s, std::nullopt},
      {"email absent, other keys ignored", "{" + tokens + R"("token_type":"bearer","user":{"id":"u1","role":"x"}})",
       kNow + 3600s, std::nullopt},
      {"email as a number", "{" + tokens + R"("user":{"id":"u1","email":5}})", std::nullopt},
      {"access token under another case", R"({"Access_Token":"at","refresh_token":"rt",)" + user + "}", std::nullopt},
      {"refresh token missing", R"({"access_token":"at",)" + user + "}", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parseSession(row.json, kNow);
    // On a mismatch, the decode error's message is printed, or "decoded".
    ASSERT_EQ(got.has_value(), row.expiresAt.has_value()) << (got ? "decoded" : got.error().message());
    if (!got) continue;
    EXPECT_EQ(got->accessToken, "at");
    EXPECT_EQ(got->refreshToken, "rt");
    // Seconds travel as a double: about 0.2 us of resolution in this era.
    EXPECT_LE(std::chrono::abs(got->expiresAt - *row.expiresAt), 1us);
    EXPECT_EQ(got->user, (AuthUser{"u1", row.email}));
  }
}

TEST(SessionTest, EncodedRecordKeepsItsAbsoluteExpiry) {
  // Nanosecond precision shows how much survives the double, within 1 us.
  Session session{"at", "rt", Clock::time_point(1'700'000'123'456'789ns), AuthUser{"u1", std::nullopt}};
  auto text = encodeSession(session);
  auto json = strict::parseObject(text);
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "expires_at", "user"}));
  // A user without an email is written without an "email" key, not with null.
  EXPECT_EQ((*json)["user"].dump(), R"({"id":"u1"})");

  // Decoded a day later, the expiry is the stored one, to the microsecond.
  auto back = parseSession(text, kNow + 24h);
  ASSERT_TRUE(back);
  EXPECT_LE(std::chrono::abs(back->expiresAt - session.expiresAt), 1us);
  // The expiry is overwritten after the tolerance check, so the whole Session can be compared
  // exactly.
  back->expiresAt = session.expiresAt;
  EXPECT_EQ(*back, session);

  session.user.email = "a@b.localhost";
  auto withEmail = parseSession(encodeSession(session), kNow);
  ASSERT_TRUE(withEmail);
  EXPECT_EQ(withEmail->user, session.user);
}

}  // namespace
}  // namespace tessal::app
