/*
 * Checks a signed change envelope and returns either the decoded change or a deny reason. Cheap
 * checks come first: size, a strict JSON parse, the envelope fields, then the signer key decoded
 * and looked up among the pinned keys. Then the change's shape is checked, its canonical bytes
 * built and the Ed25519 signature verified over them; only after that are its fields decoded and
 * checked for version, device and time window. The replay store is consulted last, so a nonce is
 * marked only for a change that passed everything else, and once a signer matches, every result
 * carries that key.
 */
#include "agent/internal/signedmut/verifier.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "common/base64.h"
#include "agent/internal/signedmut/canonical.h"
#include "agent/internal/signedmut/case_variants.h"
#include "common/json.h"

namespace tessal::signedmut {

namespace {

using Value = nlohmann::ordered_json;

constexpr int64_t kMaxClockLeadSeconds = 30;
constexpr int64_t kMaxWindowSeconds = 600;
constexpr size_t kMaxNonceBytes = 128;

// The function-local static runs sodium_init once; if it fails nothing could be verified, so the
// process aborts.
void ensureSodium() {
  // Idempotent and thread-safe; failing means no usable crypto at all.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

struct Envelope {
  // Points into the parsed document; decodeMutation later moves the params out of it.
  Value* mutation = nullptr;  // nullptr when absent
  std::string sigB64;
  std::string signerPubkeyB64;
};

// json::field on a value of our own, so that parts of it can move out.
Value* ownField(Value& object, std::string_view name) {
  // The cast only drops the constness json::field adds; the object passed in is itself mutable.
  return const_cast<Value*>(json::field(object, name));
}

Result<Envelope> decodeEnvelope(Value& doc) {
  if (auto ok = json::expectObject(doc, "signedmut.Envelope"); !ok) return fail(ok.error());
  if (auto ok = rejectCaseVariants(doc); !ok) return fail(ok.error());
  Envelope env;
  env.mutation = ownField(doc, "mutation");
  auto sig = json::getString(doc, "sig_b64");
  if (!sig) return fail(sig.error());
  auto pub = json::getString(doc, "signer_pubkey_b64");
  if (!pub) return fail(pub.error());
  // A missing member reads as empty, which Verify refuses just like an absent one.
  env.sigB64 = sig->value_or("");
  env.signerPubkeyB64 = pub->value_or("");
  return env;
}

// The checks made on the change before its signature: integers only, and
// no member names that differ only in case in the records read from it.
Status checkMutationShape(const Value& mutation) {
  // These run on the raw change before canonical bytes are built or the signature is checked.
  if (auto ok = normalize(mutation); !ok) return ok;
  if (auto ok = rejectCaseVariants(mutation); !ok) return ok;
  if (mutation.is_object()) {
    if (const Value* params = json::field(mutation, "params")) return rejectCaseVariants(*params);
  }
  return {};
}

// Params move out of `raw`, which is not read again.
Result<Mutation> decodeMutation(Value& raw) {
  if (auto ok = json::expectObject(raw, "signedmut.Mutation"); !ok) return fail(ok.error());
  Mutation m;
  auto text = [&](std::string_view name, std::string& out) -> Status {
    auto got = json::getString(raw, name);
    if (!got) return fail(got.error());
    out = got->value_or("");
    return {};
  };
  auto integer = [&](std::string_view name, int64_t& out) -> Status {
    auto got = json::getInt64(raw, name);
    if (!got) return fail(got.error());
    out = got->value_or(0);
    return {};
  };
  // Every lookup runs while the list is built; the loop then returns the first failure in the
  // listed order.
  for (auto step : {integer("v", m.V), text("device_id", m.DeviceID), text("op", m.Op),
                    text("nonce", m.Nonce), integer("iat", m.Iat), integer("exp", m.Exp),
                    text("key_id", m.KeyID)}) {
    if (!step) return fail(step.error());
  }
  // Moved so the returned Mutation owns params without a copy; raw must not be read after this.
  if (Value* params = ownField(raw, "params")) m.Params = std::move(*params);
  return m;
}

// Builds a result with only deny set; Verify adds the key once a signer has matched.
Verification deny(std::string_view reason, std::string message) {
  Verification out;
  out.deny = DenyError{std::string(reason), Error(std::move(message))};
  return out;
}

Verification deny(std::string_view reason, std::string_view context, const Error& cause) {
  Verification out;
  out.deny = DenyError{std::string(reason), wrap(context, cause)};
  return out;
}

}  // namespace

Verifier::Verifier(std::vector<UserKey> keys) : keys_(std::move(keys)) { ensureSodium(); }

Verifier NewVerifier(std::vector<UserKey> keys) { return Verifier(std::move(keys)); }

std::vector<std::string> Verifier::Fingerprints() const {
  std::vector<std::string> out;
  out.reserve(keys_.size());
  for (const auto& key : keys_) out.push_back(key.Fingerprint());
  return out;
}

Verification Verifier::Verify(std::string_view envelope, std::string_view ownDeviceID,
                              Clock::WallTime now, ReplayStore& replay) const {
  // Checked before parsing, so oversized input costs no parse work.
  if (envelope.size() > kMaxEnvelopeBytes) {
    return deny(kDenyMalformed, fmt::format("envelope exceeds {} bytes", kMaxEnvelopeBytes));
  }
  // Exact duplicate members are refused at any depth: "last one wins" would
  // let the signed bytes and the applied change disagree.
  auto doc = json::parse(envelope, {.maxDepth = kMaxEnvelopeDepth, .rejectDuplicates = true});
  if (!doc) return deny(kDenyMalformed, "decode envelope", doc.error());
  auto env = decodeEnvelope(*doc);
  if (!env) return deny(kDenyMalformed, "decode envelope", env.error());
  // An empty sig_b64 or signer_pubkey_b64 is refused just as a missing one is.
  if (env->mutation == nullptr || env->sigB64.empty() || env->signerPubkeyB64.empty()) {
    return deny(kDenyMalformed, "mutation, sig_b64 and signer_pubkey_b64 are required");
  }

  auto signer = decodeBase64(env->signerPubkeyB64);
  // The decoded signer must be exactly crypto_sign_PUBLICKEYBYTES long before it is compared with
  // the 32-byte pinned keys.
  if (!signer || signer->size() != crypto_sign_PUBLICKEYBYTES) {
    return deny(kDenyMalformed, "signer_pubkey_b64 is not a raw ed25519 public key");
  }
  auto sig = decodeBase64(env->sigB64);
  if (!sig || sig->size() != crypto_sign_BYTES) {
    return deny(kDenyMalformed, "sig_b64 is not an ed25519 signature");
  }
  // Compares raw key bytes; the first pinned key equal to the signer is used.
  auto matched = std::find_if(keys_.begin(), keys_.end(), [&](const UserKey& key) {
    return std::equal(key.Pub.begin(), key.Pub.end(), signer->begin(),
                      [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  });
  // An unknown signer is refused before any work is done on the change itself.
  if (matched == keys_.end()) {
    return deny(kDenyUntrustedKey, "signer pubkey is not in the pinned user-key set");
  }

  Value& raw = *env->mutation;
  if (auto shape = checkMutationShape(raw); !shape) {
    return deny(kDenyMalformed, "decode mutation", shape.error());
  }
  auto canonical = canonicalize(raw, envelope.size());
  if (!canonical) return deny(kDenyMalformed, "canonicalize mutation", canonical.error());

  // Attaches the matched key to each deny from here on.
  auto withKey = [&](Verification v) {
    v.key = *matched;
    return v;
  };
  // Verified with the pinned key's bytes, which equal the envelope's signer key, over the
  // canonical bytes rather than the envelope text.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(canonical->data()),
                                  canonical->size(), matched->Pub.data()) != 0) {
    return withKey(deny(kDenySig, "ed25519 signature does not verify over canonical mutation"));
  }

  // Fields are decoded only after the signature holds, so unsigned content never becomes a
  // Mutation.
  auto m = decodeMutation(raw);
  if (!m) return withKey(deny(kDenyMalformed, "parse mutation", m.error()));
  if (m->V != 1) {
    return withKey(deny(kDenyMalformed, fmt::format("unsupported mutation version {}", m->V)));
  }
  // The nonce is capped at 128 bytes before it reaches the replay store.
  if (m->Op.empty() || m->Nonce.empty() || m->Nonce.size() > kMaxNonceBytes) {
    return withKey(deny(kDenyMalformed, "op and nonce are required"));
  }
  // A change signed for another device is refused even with a valid signature.
  if (m->DeviceID != ownDeviceID) {
    return withKey(deny(kDenyDeviceMismatch, fmt::format("mutation device_id {} != own {}",
                                                         quote(m->DeviceID), quote(ownDeviceID))));
  }

  int64_t nowUnix = unixSeconds(now);
  // iat may lead the clock by up to 30 seconds: with now 1000, iat 1030 passes and 1031 is denied.
  if (m->Iat > nowUnix + kMaxClockLeadSeconds) {
    return withKey(
        deny(kDenyFutureIat, fmt::format("iat {} is in the future (now {})", m->Iat, nowUnix)));
  }
  // exp equal to now already counts as expired.
  if (m->Exp <= nowUnix) {
    return withKey(
        deny(kDenyExpired, fmt::format("exp {} already passed (now {})", m->Exp, nowUnix)));
  }
  // In 128 bits: exp - iat must not wrap for far-apart values.
  if (m->Exp <= m->Iat || static_cast<__int128>(m->Exp) - m->Iat > kMaxWindowSeconds) {
    // The window must be positive and at most 600 seconds: iat 1000 with exp 1600 passes, exp 1601
    // is denied.
    return withKey(deny(kDenyWindow,
                        fmt::format("implausible validity window iat={} exp={}", m->Iat, m->Exp)));
  }

  // Runs last so a change denied by any earlier check never uses up its nonce.
  auto fresh = replay.CheckAndMarkNonce(m->Nonce, now);
  // A store failure sets error, not deny, and still names the key.
  if (!fresh) {
    Verification out;
    out.key = *matched;
    out.error = wrap("nonce store", fresh.error());
    return out;
  }
  if (!*fresh) {
    return withKey(deny(kDenyReplay, fmt::format("nonce {} already seen", quote(m->Nonce))));
  }
  // Success carries the mutation and the key and has no deny set.
  Verification out;
  out.mutation = std::move(*m);
  out.key = *matched;
  return out;
}

}  // namespace tessal::signedmut
