#pragma once
// Verifier: accepts a signed change ("mutation") only when a pinned user key
// signed its canonical bytes, it is for this device, it is inside its short
// validity window and its nonce was never used. The signature is checked
// before any field of the change is interpreted, and the nonce is consumed
// last, so a refused change leaves its nonce free.
//
// A Verifier never changes after it is built (a key reload builds a new
// one), so any number of Verify calls may run at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/signedmut/deny_error.h"
#include "agent/internal/signedmut/replay_store.h"
#include "agent/internal/signedmut/user_key.h"
#include "common/clock.h"

namespace tessal::signedmut {

// Envelopes longer than this are refused unread.
inline constexpr size_t kMaxEnvelopeBytes = 1048576;
// Deepest nesting of arrays and objects accepted in an envelope; signed
// changes are shallow, and the cap keeps a hostile one from costing depth.
inline constexpr int kMaxEnvelopeDepth = 64;

// A verified change. Keys were matched without regard to letter case.
struct Mutation {
  int64_t V = 0;
  std::string DeviceID;
  std::string Op;
  // The operation's parameters, unread; nullopt when the change has none.
  std::optional<nlohmann::ordered_json> Params;
  std::string Nonce;
  int64_t Iat = 0;  // Unix seconds
  int64_t Exp = 0;  // Unix seconds
  std::string KeyID;
};

struct Verification {
  std::optional<Mutation> mutation;  // set exactly when the change is accepted
  // The pinned key that signed it, set from the signature check on whatever
  // the outcome (so a refusal's audit entry can name it).
  std::optional<UserKey> key;
  std::optional<DenyError> deny;  // a refusal
  std::optional<Error> error;     // a replay store failure: "nonce store: ..."

  bool ok() const { return mutation.has_value(); }
};

class Verifier {
 public:
  explicit Verifier(std::vector<UserKey> keys);

  // `envelope` is the event's first argument as received: a JSON object with
  // "mutation", "sig_b64" and "signer_pubkey_b64". `now` decides the time
  // window and is recorded with the nonce.
  [[nodiscard]] Verification Verify(std::string_view envelope, std::string_view ownDeviceID,
                                    Clock::WallTime now, ReplayStore& replay) const;

  // Fingerprints of the pinned keys, in order.
  std::vector<std::string> Fingerprints() const;
  size_t KeyCount() const { return keys_.size(); }

 private:
  std::vector<UserKey> keys_;
};

Verifier NewVerifier(std::vector<UserKey> keys);

}  // namespace tessal::signedmut
