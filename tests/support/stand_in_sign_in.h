#pragma once
// Signing in to the stand-in cloud (tests/cloud/server.js --stand-in) as a
// person does: the browser (curl with a cookie jar) loads the connect page,
// and the app exchanges its one-time code with its PKCE verifier.
// Header-only.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/program_runner.h"

namespace tessal::testsupport {

// A verifier and its S256 challenge, as the app sends them.
inline constexpr const char* kStandInVerifier = "stand-in-test-verifier-0123456789abcdefghijk";
inline constexpr const char* kStandInChallenge = "liStBFF2o75__k0BM0IrXrPK07owglfBfSylggJ4kts";

struct StandInSignIn {
  std::string connectPage;  // what the browser was shown
  std::string accessToken;  // empty when the sign-in failed
};

inline StandInSignIn signInToStandIn(const std::string& url, const std::filesystem::path& jar,
                                     const std::filesystem::path& dir) {
  StandInSignIn result;
  auto connect = runProgram({"curl", "-sS", "--max-time", "60", "-c", jar.string(), "-b", jar.string(),
                             url + "/app/connect?state=s1&challenge=" + kStandInChallenge},
                            dir);
  result.connectPage = connect.out;
  const auto at = connect.out.find("code=");
  if (connect.status != 0 || at == std::string::npos) return result;
  const std::string code = connect.out.substr(at + 5, connect.out.find('&', at) - at - 5);
  auto exchanged = runProgram({"curl", "-sS", "--max-time", "60", "-X", "POST", "--data",
                               nlohmann::json{{"code", code}, {"code_verifier", kStandInVerifier}}.dump(),
                               url + "/auth/desktop/exchange"},
                              dir);
  auto answer = nlohmann::json::parse(exchanged.out, nullptr, false);
  if (answer.is_object()) result.accessToken = answer.value("access_token", "");
  return result;
}

}  // namespace tessal::testsupport
