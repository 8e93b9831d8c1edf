/*
 * Checks the two pieces of the desktop sign-in flow that need no network. First, the verifier and
 * state generators and the challenge derived from a verifier: their lengths, alphabet, uniqueness
 * across many draws, and a challenge that is stable. Second, the parser for the app's callback
 * URL. Its rows show which spellings of the scheme, host and path it accepts, how code, state and
 * the optional "fp" are read and percent-decoded, and which malformed queries it rejects.
 */
#include "Auth/desktop_auth.h"

#include <gtest/gtest.h>

#include <set>

namespace tessal::app {
namespace {

// Unpadded base64url only, so an "=" pad, "+" or "/" makes the text fail.
bool isBase64url(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(DesktopAuthTest, VerifierStateAndChallenge) {
  std::set<std::string> seen;
  // 50 rounds make a repeated verifier or state likely to show up if the generator were not
  // random.
  for (int i = 0; i < 50; ++i) {
    auto verifier = DesktopAuth::makeVerifier();
    auto state = DesktopAuth::makeState();
    ASSERT_TRUE(verifier && state);
    // 43 characters is the unpadded base64url length of 32 bytes, and 22 that of 16 bytes.
    EXPECT_EQ(verifier->size(), 43u);
    EXPECT_EQ(state->size(), 22u);
    EXPECT_TRUE(isBase64url(*verifier) && isBase64url(*state)) << *verifier << " " << *state;
    // Verifiers and states share one set, so a state equal to any earlier verifier also fails.
    EXPECT_TRUE(seen.insert(*verifier).second && seen.insert(*state).second);
    auto challenge = DesktopAuth::challenge(*verifier);
    // A challenge is 43 characters whatever the verifier, the unpadded length of a 32-byte digest.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_TRUE(isBase64url(challenge));
    EXPECT_EQ(DesktopAuth::challenge(*verifier), challenge);
  }
  // RFC 7636, appendix B.
  EXPECT_EQ(DesktopAuth::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The rows show these rules. The scheme ignores case, but the host and path must match exactly.
// One, two or three slashes after the scheme, and a doubled slash before "callback", are accepted,
// but not a tripled slash or a trailing one. Code and state must both be present and non-empty.
// The first of two codes wins. "fp" is optional and percent-decoded, with "+" kept as is. A
// fragment is ignored, and a broken escape or a raw space rejects the URL.
TEST(DesktopAuthTest, ParseCallback) {
  using Cb = DesktopAuth::Callback;
  // want holds the parsed callback, or nullopt when the URL must be rejected.
  struct Row {
    const char* url;
    std::optional<Cb> want;
  } rows[] = {
      {"tessal://auth/callback?code=c1&state=s1", Cb{"c1", "s1", std::nullopt}},
      {"TESSAL://auth/callback?code=c1&state=s1", Cb{"c1", "s1", std::nullopt}},
      {"tessal:/auth/callback?code=c1&state=s1", Cb{"c1", "s1", std::nullopt}},
      {"tessal:///auth/callback?code=c1&state=s1", Cb{"c1", "s1", std::nullopt}},
      {"tessal://auth//callback?code=c1&state=s1", Cb{"c1", "s1", std::nullopt}},
      {"tessal://auth///callback?code=c1&state=s1", std::nullopt},
      {"tessal://auth/callback/?code=c1&state=s1", std::nullopt},
      {"tessal://AUTH/callback?code=c1&state=s1", std::nullopt},
      {"tessal://auth/Callback?code=c1&state=s1", std::nullopt},
      {"tessalx://auth/callback?code=c1&state=s1", std::nullopt},
      {"https://auth/callback?code=c1&state=s1", std::nullopt},
      {"auth/callback?code=c1&state=s1", std::nullopt},
      {"tessal://auth/callback?code=&state=s1", std::nullopt},
      {"tessal://auth/callback?code=c1", std::nullopt},
      {"tessal://auth/callback?code&state=s1", std::nullopt},
      {"tessal://auth/callback", std::nullopt},
      {"tessal://auth/callback?code=c1&code=c2&state=s1", Cb{"c1", "s1", std::nullopt}},
      {"tessal://auth/callback?code=c1&state=s1&fp", Cb{"c1", "s1", std::nullopt}},
      {"tessal://auth/callback?code=c1&state=s1&fp=SHA256:ab+c%2Fd", Cb{"c1", "s1", "SHA256:ab+c/d"}},
      {"tessal://auth/callback?Code=c1&state=s1", std::nullopt},
      {"tessal://auth/callback?code=a%20b&state=s%261#frag", Cb{"a b", "s&1", std::nullopt}},
      {"tessal://auth/callback?code=a%2&state=s1", std::nullopt},
      {"tessal://auth/callback?code=a b&state=s1", std::nullopt},
      {"tessal://%61uth/callback?code=c1&state=s1", Cb{"c1", "s1", std::nullopt}},
  };
  for (const auto& row : rows) {
    // The URL is printed with a failure, since the rows have no names.
    EXPECT_EQ(DesktopAuth::parseCallback(row.url), row.want) << row.url;
  }
}

}  // namespace
}  // namespace tessal::app
