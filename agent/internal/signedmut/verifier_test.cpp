/*
 * Drives Verifier::Verify with signatures from TestSigner keys, a fake clock and an in-memory
 * replay store that lasts for the whole of each test. Each test builds envelope text, passes it
 * through the fixture's verify helper and checks which of mutation, deny, error and key comes
 * back. The refusal tables fix the order of checks: envelope form and size first, then signer and
 * signature form, number decoding, the signature itself, then the decoded fields and the time
 * window, and the nonce last, which is marked only on acceptance. Rows that are meant to be
 * accepted need distinct nonces because the store persists between them.
 */
#include "agent/internal/signedmut/verifier.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "agent/internal/signedmut/test_signer.h"
#include "common/json.h"

namespace tessal::signedmut {
namespace {

using nlohmann::ordered_json;
using testing::installMutation;
using testing::TestSigner;

// Own device id passed to every fixture Verify call; installMutation calls below spell out the
// same "dev-1".
constexpr std::string_view kDevice = "dev-1";

class VerifierTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // Whole seconds of the fake clock's reading. These tests never advance the clock, so every iat
  // and exp offset is measured from the instant Verify sees.
  int64_t now = unixSeconds(clock.now());
  TestSigner signer = TestSigner::generate();
  TestSigner stranger = TestSigner::generate();
  // The unrelated key is pinned first, so a reported label of "default.pub" shows that the
  // signer's key was matched by value, not simply taken as the first entry.
  Verifier verifier = NewVerifier({TestSigner::generate().userKey("other.pub"), signer.userKey("default.pub")});
  // Shared by every verify call in one test, so a nonce that is accepted stays spent for the rest
  // of that test.
  MemoryReplayStore replay;

  // Default change for kDevice, issued now and expiring 300 s later, which is inside both the 30 s
  // future allowance and the 600 s window.
  ordered_json mutation(std::string nonce = "n-1") { return installMutation(std::string(kDevice), nonce, now, now + 300); }
  Verification verify(std::string_view envelope) { return verifier.Verify(envelope, kDevice, clock.now(), replay); }
};

// A store whose every call fails.
class BrokenReplayStore final : public ReplayStore {
 public:
  // Fails every nonce check, to show that a store failure comes back as Verification::error and
  // not as a refusal.
  Result<bool> CheckAndMarkNonce(const std::string&, Clock::WallTime) override { return fail("disk I/O error"); }
};

// The decoded values come from installMutation's default install change; the key label shows which
// pinned entry verified it.
TEST_F(VerifierTest, AcceptsSignedChangeAndDecodesIt) {
  auto got = verify(signer.envelope(mutation()));
  ASSERT_TRUE(got.ok()) << (got.deny ? got.deny->message() : "");
  EXPECT_FALSE(got.deny);
  EXPECT_FALSE(got.error);
  ASSERT_TRUE(got.key);
  EXPECT_EQ(got.key->Label, "default.pub");
  const Mutation& m = *got.mutation;
  EXPECT_EQ(m.V, 1);
  EXPECT_EQ(m.DeviceID, kDevice);
  EXPECT_EQ(m.Op, "instance.upsert");
  EXPECT_EQ(m.Nonce, "n-1");
  EXPECT_EQ(m.Iat, now);
  EXPECT_EQ(m.Exp, now + 300);
  EXPECT_EQ(m.KeyID, "k1");
  ASSERT_TRUE(m.Params);
  EXPECT_EQ((*m.Params)["user_config"]["port"], 8080);
  EXPECT_EQ((*m.Params)["template_id"], "vaultwarden");
}

// Every member name is spelled in another letter case. The signature covers the canonical form of
// this mixed-case object, so acceptance shows that the verifier checks the same bytes it decodes
// while matching field names without regard to case.
TEST_F(VerifierTest, KeysOfTheChangeMatchWithoutRegardToCase) {
  ordered_json m = {{"V", 1}, {"Device_ID", kDevice}, {"OP", "domain.delete"}, {"Params", {{"domain", "a.localhost"}}},
                    {"NONCE", "n-case"}, {"Iat", now}, {"EXP", now + 60}};
  ordered_json env = {{"Mutation", m}, {"SIG_B64", signer.sign(*canonicalize(m))}, {"Signer_Pubkey_B64", signer.pubB64()}};
  auto got = verify(env.dump());
  ASSERT_TRUE(got.ok()) << (got.deny ? got.deny->message() : "");
  EXPECT_EQ(got.mutation->Op, "domain.delete");
  EXPECT_EQ(got.mutation->Nonce, "n-case");
  EXPECT_EQ((*got.mutation->Params)["domain"], "a.localhost");
}

TEST_F(VerifierTest, MemberOrderAndWhiteSpaceDoNotChangeTheSignedBytes) {
  ordered_json m = mutation();
  std::string sig = signer.sign(*canonicalize(m));
  // The same change with its members reversed, pretty-printed.
  ordered_json reversed;
  // ordered_json keeps insertion order, so the reversed copy serializes differently from the
  // object that was signed.
  for (auto it = m.rbegin(); it != m.rend(); ++it) reversed[it.key()] = *it;
  // The envelope members are reordered too and padded with newlines and spaces. Acceptance shows
  // that the signature is checked over a canonical form and not over the received text.
  std::string envelope = "{\n  \"signer_pubkey_b64\" : \"" + signer.pubB64() + "\",\n  \"mutation\" : " +
                         reversed.dump(3) + ",\n  \"sig_b64\" : \"" + sig + "\"\n}\n";
  auto got = verify(envelope);
  EXPECT_TRUE(got.ok()) << (got.deny ? got.deny->message() : "");
}

// One row per way of refusing; `edit` builds the envelope tex
struct DenyRow {
  std::string name;
  std::function<std::string()> envelope;
  std::string_view reason;
  std::string message;  // fragment of the DenyError's message
  bool keyReported;
};

// keyReported is false for every row refused before the signature check (envelope form, key and
// signature form, untrusted signer, number decoding, canonicalization) and true once the signature
// has been matched to "default.pub".
TEST_F(VerifierTest, RefusesEachFaultWithItsReason) {
  // Takes the change by value and overwrites or adds one member, so each row starts from a fresh
  // default change.
  auto withField = [](ordered_json m, const std::string& key, ordered_json value) {
    m[key] = std::move(value);
    return m;
  };
  // Number rows: 1.0 is refused although it equals 1; 2^63 does not fit int64; 2^53 fits int64 but
  // is outside the JS safe integer range and is refused only at canonicalization. Window rows: iat
  // now-10 and exp now+591 span 601 s, one more than allowed. An iat of -(2^53-1) makes the span
  // enormous while staying in the safe range, and it is still refused as a window.
  std::vector<DenyRow> rows = {
      {"not json", [] { return std::string("{\"mutation\":"); }, kDenyMalformed,
       "deny_malformed: decode envelope: unexpected end of JSON input", false},
      {"envelope is an array", [] { return std::string("[1]"); }, kDenyMalformed,
       "decode envelope: json: cannot unmarshal array", false},
      {"sig of the wrong type",
       [&] { return ordered_json{{"mutation", mutation()}, {"sig_b64", 5}, {"signer_pubkey_b64", "x"}}.dump(); },
       kDenyMalformed, "decode envelope: json: cannot unmarshal number", false},
      {"missing mutation",
       [&] { return ordered_json{{"sig_b64", "AA=="}, {"signer_pubkey_b64", signer.pubB64()}}.dump(); },
       kDenyMalformed, "mutation, sig_b64 and signer_pubkey_b64 are required", false},
      {"null signature",
       [&] { return ordered_json{{"mutation", mutation()}, {"sig_b64", nullptr}, {"signer_pubkey_b64", signer.pubB64()}}.dump(); },
       kDenyMalformed, "mutation, sig_b64 and signer_pubkey_b64 are required", false},
      {"signer key not base64",
       [&] { return ordered_json{{"mutation", mutation()}, {"sig_b64", "AA=="}, {"signer_pubkey_b64", "!!"}}.dump(); },
       kDenyMalformed, "signer_pubkey_b64 is not a raw ed25519 public key", false},
      {"signer key of 31 bytes",
       [&] { return ordered_json{{"mutation", mutation()}, {"sig_b64", "AA=="}, {"signer_pubkey_b64", encodeBase64(std::string(31, 'k'))}}.dump(); },
       kDenyMalformed, "signer_pubkey_b64 is not a raw ed25519 public key", false},
      {"signature of 63 bytes",
       [&] { return signer.envelopeWithSig(mutation(), encodeBase64(std::string(63, 's'))); },
       kDenyMalformed, "sig_b64 is not an ed25519 signature", false},
      {"signer not pinned", [&] { return stranger.envelope(mutation()); }, kDenyUntrustedKey,
       "deny_untrusted_key: signer pubkey is not in the pinned user-key set", false},
      {"fractional number",
       [&] { return signer.envelope(withField(mutation(), "v", 1.0)); }, kDenyMalformed,
       "decode mutation: non-integer number \"1.0\" not allowed in mutations", false},
      {"integer beyond int64",
       [&] { return signer.envelope(withField(mutation(), "iat", 9223372036854775808ULL)); }, kDenyMalformed,
       "decode mutation: non-integer number \"9223372036854775808\" not allowed", false},
      {"integer beyond the JS safe range",
       [&] { return signer.envelope(withField(mutation(), "iat", 9007199254740992LL)); }, kDenyMalformed,
       "canonicalize mutation: integer 9007199254740992 outside JS safe range", false},
      {"signature over other bytes",
       [&] { return signer.envelopeWithSig(withField(mutation(), "op", "instance.delete"), signer.sign(*canonicalize(mutation()))); },
       kDenySig, "deny_sig: ed25519 signature does not verify over canonical mutation", true},
      {"mutation is an array", [&] { return signer.envelope(ordered_json::array({1, 2})); }, kDenyMalformed,
       "parse mutation: json: cannot unmarshal array", true},
      {"op of the wrong type", [&] { return signer.envelope(withField(mutation(), "op", 7)); }, kDenyMalformed,
       "parse mutation: json: cannot unmarshal number", true},
      {"null mutation", [&] { return signer.envelope(nullptr); }, kDenyMalformed,
       "unsupported mutation version 0", true},
      {"version 2", [&] { return signer.envelope(withField(mutation(), "v", 2)); }, kDenyMalformed,
       "unsupported mutation version 2", true},
      {"no op", [&] { return signer.envelope(withField(mutation(), "op", "")); }, kDenyMalformed,
       "op and nonce are required", true},
      {"no nonce", [&] { ordered_json m = mutation(); m.erase("nonce"); return signer.envelope(m); },
       kDenyMalformed, "op and nonce are required", true},
      {"other device", [&] { return signer.envelope(withField(mutation(), "device_id", "dev-2")); },
       kDenyDeviceMismatch, "deny_device_mismatch: mutation device_id \"dev-2\" != own \"dev-1\"", true},
      {"device id differs in case", [&] { return signer.envelope(withField(mutation(), "device_id", "DEV-1")); },
       kDenyDeviceMismatch, "!= own", true},
      {"issued in the future", [&] { return signer.envelope(installMutation("dev-1", "n", now + 31, now + 100)); },
       kDenyFutureIat, fmt::format("deny_future_iat: iat {} is in the future (now {})", now + 31, now), true},
      {"expired", [&] { return signer.envelope(installMutation("dev-1", "n", now - 100, now)); }, kDenyExpired,
       fmt::format("deny_expired: exp {} already passed (now {})", now, now), true},
      {"window too wide", [&] { return signer.envelope(installMutation("dev-1", "n", now - 10, now + 591)); },
       kDenyWindow, fmt::format("deny_window: implausible validity window iat={} exp={}", now - 10, now + 591), true},
      {"window far too wide to subtract",
       [&] { return signer.envelope(installMutation("dev-1", "n", -9007199254740991, now + 10)); }, kDenyWindow,
       "implausible validity window", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The lambda runs here, so each envelope is built from the fixture's state at the time of the
    // call.
    auto got = verify(row.envelope());
    ASSERT_TRUE(got.deny);
    EXPECT_FALSE(got.ok());
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.deny->Reason, row.reason);
    EXPECT_NE(got.deny->message().find(row.message), std::string::npos) << got.deny->message();
    // Every refusal message is the reason code, ": ", then the underlying error's text.
    EXPECT_EQ(got.deny->message(), got.deny->Reason + ": " + got.deny->Err.message());
    // The key is present exactly when the signature check has already picked a pinned key.
    EXPECT_EQ(got.key.has_value(), row.keyReported);
    if (row.keyReported) {
      EXPECT_EQ(got.key->Label, "default.pub");
    }
  }
  // None of the refusals used up a nonce.
  EXPECT_TRUE(verify(signer.envelope(installMutation("dev-1", "n", now, now + 10))).ok());
}

TEST_F(VerifierTest, ReplayedNonceIsRefusedTheSecondTime) {
  std::string envelope = signer.envelope(mutation("once"));
  ASSERT_TRUE(verify(envelope).ok());
  // Same envelope again: the signature still verifies and the key is reported, but the nonce is
  // already marked.
  auto again = verify(envelope);
  ASSERT_TRUE(again.deny);
  EXPECT_EQ(again.deny->Reason, kDenyReplay);
  EXPECT_EQ(again.deny->message(), "deny_replay: nonce \"once\" already seen");
  ASSERT_TRUE(again.key);
  EXPECT_EQ(again.key->Label, "default.pub");
  // A different change reusing the nonce is refused too.
  auto reuse = verify(signer.envelope(installMutation("dev-1", "once", now, now + 20)));
  // A differently timed change with the same nonce is refused as well, so nonces are tracked by
  // value alone, whatever the change is.
  ASSERT_TRUE(reuse.deny);
  EXPECT_EQ(reuse.deny->Reason, kDenyReplay);
}

TEST_F(VerifierTest, ChangeRefusedForItsWindowLeavesTheNonceFree) {
  // The 601 s window is refused before the nonce is marked, so "shared" is still unused when the
  // 600 s change with the same nonce arrives.
  auto refused = verify(signer.envelope(installMutation("dev-1", "shared", now, now + 601)));
  ASSERT_TRUE(refused.deny);
  EXPECT_EQ(refused.deny->Reason, kDenyWindow);
  EXPECT_TRUE(verify(signer.envelope(installMutation("dev-1", "shared", now, now + 600))).ok());
}

// Each pair of rows straddles one limit: iat at most 30 s ahead, exp strictly after now, exp minus
// iat above zero and at most 600, and a nonce of at most 128 bytes.
TEST_F(VerifierTest, TimeAndNonceBoundaries) {
  struct Row {
    std::string name;
    int64_t iatOffset, expOffset;
    size_t nonceBytes;
    std::string_view reason;  // empty: accepted
  } rows[] = {
      {"iat 30 s ahead", 30, 60, 8, ""},
      {"iat 31 s ahead", 31, 60, 8, kDenyFutureIat},
      {"exp now", -60, 0, 8, kDenyExpired},
      {"exp one second ahead", -60, 1, 8, ""},
      {"window 600 s", -300, 300, 8, ""},
      {"window 601 s", -301, 300, 8, kDenyWindow},
      {"iat equals exp", 30, 30, 8, kDenyWindow},
      {"exp before iat", 30, 20, 8, kDenyWindow},
      {"nonce of 128 bytes", 0, 60, 128, ""},
      {"nonce of 129 bytes", 0, 60, 129, kDenyMalformed},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row counter as prefix keeps every nonce distinct, so no row is refused as a replay. For
    // example, row 0 with 8 bytes becomes "0xxxxxxx" once resize pads with 'x'.
    std::string nonce = std::to_string(n++);
    nonce.resize(row.nonceBytes, 'x');
    auto got = verify(signer.envelope(installMutation("dev-1", nonce, now + row.iatOffset, now + row.expOffset)));
    if (row.reason.empty()) {
      EXPECT_TRUE(got.ok()) << (got.deny ? got.deny->message() : "");
    } else {
      ASSERT_TRUE(got.deny);
      EXPECT_EQ(got.deny->Reason, row.reason) << got.deny->message();
    }
  }
}

TEST_F(VerifierTest, EnvelopeSizeLimit) {
  std::string envelope = signer.envelope(mutation("big"));
  // Trailing spaces keep the JSON valid and bring the text to exactly kMaxEnvelopeBytes. The limit
  // is inclusive, and one more byte is refused before parsing.
  std::string padded = envelope + std::string(kMaxEnvelopeBytes - envelope.size(), ' ');
  ASSERT_EQ(padded.size(), 1048576u);
  EXPECT_TRUE(verify(padded).ok());
  auto tooBig = verify(padded + " ");
  ASSERT_TRUE(tooBig.deny);
  EXPECT_EQ(tooBig.deny->message(), "deny_malformed: envelope exceeds 1048576 bytes");
}

TEST_F(VerifierTest, NoPinnedKeysRefusesEverything) {
  // With no pinned keys, every signer is untrusted, whatever it signed.
  Verifier empty = NewVerifier({});
  auto got = empty.Verify(signer.envelope(mutation()), kDevice, clock.now(), replay);
  ASSERT_TRUE(got.deny);
  EXPECT_EQ(got.deny->Reason, kDenyUntrustedKey);
  EXPECT_EQ(empty.KeyCount(), 0u);
}

TEST_F(VerifierTest, ReplayStoreFailureIsAPlainErrorWithTheKey) {
  BrokenReplayStore broken;
  // The replay store is reached only after the signature and fields pass, so key is set, deny
  // stays empty and the store's text gets the "nonce store: " prefix.
  auto got = verifier.Verify(signer.envelope(mutation()), kDevice, clock.now(), broken);
  EXPECT_FALSE(got.ok());
  EXPECT_FALSE(got.deny);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "nonce store: disk I/O error");
  ASSERT_TRUE(got.key);
  EXPECT_EQ(got.key->Label, "default.pub");
}

TEST_F(VerifierTest, FirstOfTwoFilesWithTheSameKeyIsReported) {
  // One public key is pinned under two labels. The earlier entry's label is reported, and
  // Fingerprints keeps both entries in order, duplicate included. The label given to userKey does
  // not change the fingerprint.
  Verifier twice = NewVerifier({signer.userKey("a.pub"), signer.userKey("b.pub")});
  auto got = twice.Verify(signer.envelope(mutation()), kDevice, clock.now(), replay);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.key->Label, "a.pub");
  EXPECT_EQ(twice.Fingerprints(), (std::vector<std::string>{signer.userKey("").Fingerprint(), signer.userKey("").Fingerprint()}));
}

// Safe forms: one signed text must never read as two different changes, and
// no envelope may cost unbounded depth.
TEST_F(VerifierTest, AmbiguousOrDeepEnvelopesAreRefusedBeforeTheSignature) {
  // The signature genuinely covers the canonical form of the given text, so any refusal has to
  // come from the text's form. A text that fails to parse aborts the test binary.
  auto signedEnvelope = [&](const std::string& mutationText) {
    auto value = json::parse(mutationText);
    if (!value) std::abort();
    return "{\"mutation\":" + mutationText + ",\"sig_b64\":\"" + signer.sign(*canonicalize(*value)) +
           "\",\"signer_pubkey_b64\":\"" + signer.pubB64() + "\"}";
  };
  // Members shared by the rows below: a valid version, device and a 60 s window.
  std::string head = fmt::format(R"("v":1,"device_id":"dev-1","iat":{},"exp":{},"nonce":"n-amb",)", now, now + 60);
  // Depth counts the envelope object as 1 and the mutation object as 2, so 63 brackets in params
  // reach 65. A mebibyte of brackets fits the size cap and is stopped by the depth cap.
  struct Row {
    std::string name;
    std::string envelope;
    std::string message;
  } rows[] = {
      {"same member twice deep in user_config",
       signedEnvelope("{" + head + R"("op":"instance.upsert","params":{"user_config":{"a":{"b":1,"b":2}}}})"),
       "decode envelope: json: duplicate member \"b\""},
      {"op given twice", signedEnvelope("{" + head + R"("op":"domain.delete","op":"instance.delete"})"),
       "decode envelope: json: duplicate member \"op\""},
      {"envelope names differ in case",
       R"({"mutation":{},"sig_b64":"AA==","Sig_B64":"AA==","signer_pubkey_b64":")" + signer.pubB64() + "\"}",
       "decode envelope: member names \"sig_b64\" and \"Sig_B64\" differ only in letter case"},
      {"mutation names differ in case",
       signedEnvelope("{" + head + R"("op":"domain.delete","Op":"instance.delete","params":{}})"),
       "decode mutation: member names \"op\" and \"Op\" differ only in letter case"},
      {"kelvin sign folds onto k",
       signedEnvelope("{" + head + "\"op\":\"domain.delete\",\"\xE2\x84\xAA" "ey_id\":\"x\",\"key_id\":\"y\"}"),
       "differ only in letter case"},
      {"params names differ in case",
       signedEnvelope("{" + head + R"("op":"domain.delete","params":{"domain":"a.localhost","DOMAIN":"b.localhost"}})"),
       "decode mutation: member names \"domain\" and \"DOMAIN\" differ only in letter case"},
      {"nesting 65 deep",
       signedEnvelope("{" + head + R"("op":"x","params":)" + std::string(63, '[') + std::string(63, ']') + "}"),
       "decode envelope: json: nesting depth exceeds 64"},
      {"a mebibyte of brackets", std::string(kMaxEnvelopeBytes, '['), "decode envelope: json: nesting depth exceeds 64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = verify(row.envelope);
    ASSERT_TRUE(got.deny);
    EXPECT_EQ(got.deny->Reason, kDenyMalformed);
    EXPECT_NE(got.deny->message().find(row.message), std::string::npos) << got.deny->message();
    EXPECT_FALSE(got.key);  // refused before the signature was looked at
  }
  // 64 deep is still fine.
  auto deepest = verify(signedEnvelope("{" + head + R"("op":"x","params":)" + std::string(62, '[') + std::string(62, ']') + "}"));
  EXPECT_TRUE(deepest.ok()) << (deepest.deny ? deepest.deny->message() : "");
}

// Case collisions are refused among envelope, mutation and params member names but not inside
// params.user_config, where these three keys survive as distinct entries.
TEST_F(VerifierTest, UserConfigKeysMayDifferOnlyInCase) {
  ordered_json m = mutation("cfg");
  m["params"]["user_config"] = {{"Path", "/a"}, {"path", "/b"}, {"PATH", "/c"}};
  auto got = verify(signer.envelope(m));
  ASSERT_TRUE(got.ok()) << (got.deny ? got.deny->message() : "");
  const auto& config = (*got.mutation->Params)["user_config"];
  EXPECT_EQ(config["Path"], "/a");
  EXPECT_EQ(config["path"], "/b");
  EXPECT_EQ(config["PATH"], "/c");
}

}  // namespace
}  // namespace tessal::signedmut
