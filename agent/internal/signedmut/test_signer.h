#pragma once
// Throwaway Ed25519 signers for tests and benchmarks: they build envelopes
// the way a dashboard does (canonical bytes of the change, detached
// signature, standard base64).

#include <sodium.h>

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "agent/internal/signedmut/canonical.h"
#include "agent/internal/signedmut/user_key.h"

namespace tessal::signedmut::testing {

struct TestSigner {
  PublicKey pub{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret{};

  static TestSigner generate() {
    if (sodium_init() < 0) std::abort();
    TestSigner s;
    crypto_sign_keypair(s.pub.data(), s.secret.data());
    return s;
  }

  UserKey userKey(std::string label) const { return UserKey{std::move(label), pub}; }

  std::string pubB64() const {
    return encodeBase64(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  }

  // "ssh-ed25519 <blob>" for the key folder and ssh-keygen.
  std::string opensshLine(std::string_view comment = "") const {
    std::string line = "ssh-ed25519 " + encodeBase64(marshalSSHEd25519(pub));
    if (!comment.empty()) line += " " + std::string(comment);
    return line;
  }

  std::string sign(std::string_view bytes) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), secret.data());
    return encodeBase64(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  }

  // The envelope text for a change, signed over its canonical bytes (over
  // its plain text when it has no canonical form, so it still reaches the
  // check that refuses it).
  std::string envelope(const nlohmann::ordered_json& mutation) const {
    auto canonical = canonicalize(mutation);
    return envelopeWithSig(mutation, sign(canonical ? *canonical : mutation.dump()));
  }

  std::string envelopeWithSig(const nlohmann::ordered_json& mutation, const std::string& sigB64) const {
    nlohmann::ordered_json env;
    env["mutation"] = mutation;
    env["sig_b64"] = sigB64;
    env["signer_pubkey_b64"] = pubB64();
    return env.dump();
  }
};

// A change as a dashboard sends it for installing a template.
inline nlohmann::ordered_json installMutation(std::string deviceID, std::string nonce, int64_t iat,
                                              int64_t exp) {
  nlohmann::ordered_json params;
  params["instance_id"] = "inst-7f3a";
  params["template_id"] = "vaultwarden";
  params["version"] = "1.30.5";
  params["desired_state"] = "installed";
  params["user_config"] = {{"domain", "vault.example.localhost"}, {"admin_email", "me@example.com"},
                           {"signups_allowed", false}, {"port", 8080}};
  // A manifest of a few kilobytes, as installs carry.
  params["manifest_b64"] = encodeBase64(std::string(3072, 'm'));
  params["manifest_sig_b64"] = encodeBase64(std::string(236, 's'));
  nlohmann::ordered_json m;
  m["v"] = 1;
  m["device_id"] = std::move(deviceID);
  m["op"] = "instance.upsert";
  m["params"] = std::move(params);
  m["nonce"] = std::move(nonce);
  m["iat"] = iat;
  m["exp"] = exp;
  m["key_id"] = "k1";
  return m;
}

}  // namespace tessal::signedmut::testing
