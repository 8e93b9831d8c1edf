/*
 * Exchanges a sign-in code and verifier for a session in three steps. exchangeRequest builds the
 * POST, exchange sends it through the transport, and exchangeOutcome maps the reply to a Session
 * or a Failure. The two static steps work without a transport, so the request and the status
 * mapping can be checked on their own. Failure::description turns each failure kind into text for
 * the user.
 */
#include "Auth/desktop_auth_client.h"

#include "Models/cloud_request.h"
#include "Core/user_text.h"

namespace tessal::app {

QString DesktopAuthClient::Failure::description() const {
  switch (kind) {
    // A notHttp answer carries status 0 here, so it reads "error 0". A 502 reads "Sign-in failed
    // (error 502).".
    case Kind::server: return userText("Sign-in failed (error %1).").arg(status);
    case Kind::invalidCode: return userText("The sign-in link had expired. Sign in again.");
    case Kind::malformed: return userText("The server's answer could not be read.");
    case Kind::transport: return transport;
  }
  // Reached only for a Kind outside the enum.
  return {};
}

Result<CloudRequest> DesktopAuthClient::exchangeRequest(const AppConfig& config, const std::string& code,
                                                        const std::string& verifier) {
  // An address that cannot be built returns its error unchanged, and no request is made.
  auto url = cloudAddress(config.apiBaseURL, {"auth", "desktop", "exchange"});
  if (!url) return std::unexpected(url.error());
  CloudRequest request{.method = "POST", .url = *url};
  setJsonBody(request, {{"code", code}, {"code_verifier", verifier}});
  request.headers.emplace_back("X-Tessal-Client", "macapp");
  return request;
}

std::expected<Session, DesktopAuthClient::Failure> DesktopAuthClient::exchangeOutcome(
    const CloudOutcome& outcome, std::chrono::system_clock::time_point now) {
  using Kind = Failure::Kind;
  switch (outcome.kind) {
    case CloudOutcome::Kind::transportFailure: return std::unexpected(Failure{Kind::transport, 0, outcome.failure});
    case CloudOutcome::Kind::notHttp: return std::unexpected(Failure{Kind::server, 0});
    case CloudOutcome::Kind::answered: break;
  }
  // 400 is checked before 200, and its body is never read.
  if (outcome.status == 400) return std::unexpected(Failure{Kind::invalidCode});
  if (outcome.status != 200) return std::unexpected(Failure{Kind::server, outcome.status});
  // The body is decoded straight from the QByteArray's bytes, with the given now anchoring any
  // relative expiry.
  auto session = parseSession(std::string_view(outcome.body.constData(), outcome.body.size()), now);
  if (!session) return std::unexpected(Failure{Kind::malformed});
  return std::move(*session);
}

Task<std::expected<Session, DesktopAuthClient::Failure>> DesktopAuthClient::exchange(std::string code,
                                                                                     std::string verifier) const {
  // code and verifier are coroutine parameters taken by value, so the coroutine frame holds its
  // own copies across the suspension.
  Task<CloudOutcome> sent = sendBuilt(transport_, exchangeRequest(config_, code, verifier));
  CloudOutcome outcome = co_await sent;
  // now is read after the answer arrives, so a relative expiry counts from receipt, not from
  // sending.
  co_return exchangeOutcome(outcome, std::chrono::system_clock::now());
}

}  // namespace tessal::app
