#pragma once
// The account's default public key: GET "ssh-keys/default/public" with the
// common address, headers and time-out. Unlike the common rules, every
// status outside 200-299 (401 and 403 included) is network "Couldn't fetch
// the key." without reading the body, and a transport failure or an
// undecodable body is passed through as such. An empty or missing
// "public_key" means the account has no default key; the key is returned
// as sent (not trimmed).

#include <QString>
#include <expected>
#include <optional>
#include <string>

#include "Config/app_config.h"
#include "Models/api_error.h"

namespace tessal::app {

struct KeyFetchError {
  enum class Kind { api, transport, decoding };
  Kind kind;
  ApiError api = ApiError::decode();  // api
  QString text;                        // transport, decoding

  QString description() const { return kind == Kind::api ? api.description() : text; }
};

class SshKeyClient {
 public:
  // The endpoint's answer; its fields are named as its JSON keys.
  struct DefaultPublicKey {
    std::optional<std::string> public_key;  // an OpenSSH public-key line
    std::optional<std::string> name;
    std::optional<std::string> message;  // decoded, not used
  };
  // The account's default key.
  struct PublicKey {
    std::string publicKey;
    std::optional<std::string> name;

    bool operator==(const PublicKey&) const = default;
  };

  // transport must outlive the client's calls.
  SshKeyClient(AppConfig config, CloudTransport& transport) : config_(std::move(config)), transport_(transport) {}

  Task<std::expected<std::optional<PublicKey>, KeyFetchError>> defaultPublicKey(std::string accessToken) const;

  static std::expected<std::optional<PublicKey>, KeyFetchError> keyOutcome(const CloudOutcome& outcome);

 private:
  AppConfig config_;
  CloudTransport& transport_;
};

}  // namespace tessal::app
