#pragma once
// This Mac's enrolment, kept across restarts in two halves: the WireGuard
// private key in the secret store (service "tessalapp.macapp", account
// "wireguard-private-key") and the other six fields in "enrollment.json" in
// the app folder (mode 0600; the folder created 0700 when missing).
//
// load needs both halves, the file with exactly typed keys ("serverPort" an
// integer); anything less is no enrolment. save writes the key item first
// and stops when that fails, then the file atomically; clear removes the
// item, then the file. No operation reports a failure, and every one makes
// sure the folder exists. Call on the main thread (small local files).

#include <cstdint>
#include <optional>
#include <string>

#include "Core/places.h"
#include "Core/secret_store.h"

namespace tessal::app {

struct MacEnrollment {
  std::string deviceId;
  std::string name;
  std::string wgPrivateKey;  // standard base64 of the 32-byte private key
  std::string wgAddress;
  std::string serverPublicKey;
  std::string serverEndpoint;
  int64_t serverPort = 0;

  bool operator==(const MacEnrollment&) const = default;
};

class EnrollmentStore {
 public:
  static constexpr const char* kService = "tessalapp.macapp";
  static constexpr const char* kKeyAccount = "wireguard-private-key";
  static constexpr const char* kFileName = "enrollment.json";

  // Both must outlive the store.
  EnrollmentStore(const Places& places, SecretStore& secrets) : places_(places), secrets_(secrets) {}

  std::optional<MacEnrollment> load();
  void save(const MacEnrollment& enrollment);
  void clear();

 private:
  const Places& places_;
  SecretStore& secrets_;
};

}  // namespace tessal::app
