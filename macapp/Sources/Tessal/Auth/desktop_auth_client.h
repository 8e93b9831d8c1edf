#pragma once
// Trades the browser sign-in's code and verifier for a session: POST
// "auth/desktop/exchange" with {"code", "code_verifier"}, "Content-Type:
// application/json" and "X-Tessal-Client: macapp", no bearer and no
// "Accept". 400 is invalidCode (whatever the body says), 200 a session (or
// malformed), any other status server(status), an answer that is not HTTP
// server(0); a transport failure is passed through as such.

#include <QString>
#include <chrono>
#include <expected>
#include <string>

#include "Auth/session.h"
#include "Config/app_config.h"
#include "Models/cloud_transport.h"

namespace tessal::app {

class DesktopAuthClient {
 public:
  struct Failure {
    enum class Kind { server, invalidCode, malformed, transport };
    Kind kind;
    int status = 0;    // server
    QString transport;  // transport: the transport's text

    QString description() const;
    bool operator==(const Failure&) const = default;
  };

  // transport must outlive the client's calls.
  DesktopAuthClient(AppConfig config, CloudTransport& transport) : config_(std::move(config)), transport_(transport) {}

  Task<std::expected<Session, Failure>> exchange(std::string code, std::string verifier) const;

  [[nodiscard]] static Result<CloudRequest> exchangeRequest(const AppConfig& config, const std::string& code,
                                                            const std::string& verifier);
  // now: the moment of decoding, for an "expires_in".
  static std::expected<Session, Failure> exchangeOutcome(const CloudOutcome& outcome,
                                                         std::chrono::system_clock::time_point now);

 private:
  AppConfig config_;
  CloudTransport& transport_;
};

}  // namespace tessal::app
