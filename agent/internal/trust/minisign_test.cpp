/*
 * Tests the minisign parsers with hand-built records and the verifier with keys and signatures
 * made by the signing helpers. Hand-built records use key id bytes 01 to 08 and filler bytes,
 * base64-encoded with libsodium. Each malformed case changes one thing, so its error text can be
 * checked. The verification tests sign a 16-byte file in both forms, then alter the content,
 * signature bytes, algorithm flag, trusted comment or global signature one at a time to show which
 * check catches it.
 */
#include "agent/internal/trust/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "agent/internal/trust/minisign_tool_for_tests.h"

namespace tessal::trust {
namespace {

std::string base64(std::string_view bytes) {
  // The encoded length libsodium reports includes room for a terminator.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // trailing NUL
  return out;
}

// Key record "Ed" + id 01..08 + 32 bytes of 0xAA.
const std::string kKeyRecord = std::string("Ed") + "\x01\x02\x03\x04\x05\x06\x07\x08" + std::string(32, '\xAA');
// 42 bytes encode to 56 base64 characters with no padding.
const std::string kKeyLine = base64(kKeyRecord);

// 2 + 8 + 64 = 74 bytes, the signature record size.
std::string sigRecord(std::string_view alg) { return std::string(alg) + "\x01\x02\x03\x04\x05\x06\x07\x08" + std::string(64, 'S'); }
const std::string kGlobalLine = base64(std::string(64, 'G'));

// Each line is followed by '\n', so parseSignature must drop the final empty line.
std::string sigText(std::string_view first, std::string_view sigLine, std::string_view third, std::string_view fourth) {
  return std::string(first) + "\n" + std::string(sigLine) + "\n" + std::string(third) + "\n" + std::string(fourth) +
         "\n";
}

TEST(ParsePublicKey, AcceptsFileTextAndBareLine) {
  struct Row {
    const char* name;
    std::string text;
  };
  // In the last row the leading "\r\n  " is trimmed away, each '\r' before a line end is dropped,
  // and the trailing blank line is ignored.
  const Row rows[] = {
      {"file text", "untrusted comment: minisign public key 0807060504030201\n" + kKeyLine + "\n"},
      {"bare line", kKeyLine},
      {"crlf and surrounding space", "\r\n  untrusted comment: x\r\n" + kKeyLine + "\r\n\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto key = parsePublicKey(row.text);
    ASSERT_TRUE(key) << key.error().message();
    // The id bytes 01 to 08 are read from last to first.
    EXPECT_EQ(formatKeyId(key->keyId), "0807060504030201");
    EXPECT_EQ(key->key, (std::array<uint8_t, 32>{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                                  0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                                  0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
  }
}

TEST(ParsePublicKey, RefusesMalformedKeys) {
  struct Row {
    const char* name;
    std::string text;
    const char* want;
  };
  const Row rows[] = {
      {"empty", "", "empty key line"},
      {"comment only", "untrusted comment: minisign public key 0807060504030201\n", "missing key line"},
      {"not base64", "untrusted comment: x\n" + kKeyLine.substr(0, 55) + "!", "not valid base64"},
      {"truncated base64", kKeyLine.substr(0, 54), "not valid base64"},
      {"record too short", base64(kKeyRecord.substr(0, 39)), "key record is 39 bytes, want 42"},
      {"record too long", base64(kKeyRecord + "x"), "key record is 43 bytes, want 42"},
      {"prehashed algorithm id", base64("ED" + kKeyRecord.substr(2)), "unsupported algorithm \"ED\""},
      {"secret key line", base64("Xd" + kKeyRecord.substr(2)), "unsupported algorithm \"Xd\""},
      {"second line is key but first is not a comment", "hello\n" + kKeyLine, "not valid base64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto key = parsePublicKey(row.text);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().message().find(row.want), std::string::npos) << key.error().message();
  }
}

TEST(ParseSignature, ReadsBothAlgorithmsAndTheTrustedComment) {
  // The '\r' at the end of the trusted comment line is stripped before the prefix is removed,
  // giving "t c".
  auto plain = parseSignature(sigText("untrusted comment: a", base64(sigRecord("Ed")), "trusted comment: t c\r", kGlobalLine));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->prehashed);
  EXPECT_EQ(plain->trustedComment, "t c");
  EXPECT_EQ(formatKeyId(plain->keyId), "0807060504030201");

  // No final line end, empty trusted comment.
  auto hashed = parseSignature("untrusted comment: a\n" + base64(sigRecord("ED")) + "\ntrusted comment: \n" + kGlobalLine);
  ASSERT_TRUE(hashed) << hashed.error().message();
  EXPECT_TRUE(hashed->prehashed);
  EXPECT_EQ(hashed->trustedComment, "");
}

TEST(ParseSignature, RefusesMalformedSignatures) {
  const std::string good = sigText("untrusted comment: a", base64(sigRecord("ED")), "trusted comment: t", kGlobalLine);
  struct Row {
    const char* name;
    std::string text;
    const char* want;
  };
  const Row rows[] = {
      {"empty", "", "truncated: 0 of 4 lines"},
      {"two lines", good.substr(0, good.find("trusted comment: t")), "truncated: 2 of 4 lines"},
      {"global line missing", good.substr(0, good.rfind(kGlobalLine)), "truncated: 3 of 4 lines"},
      {"no untrusted comment", sigText("comment: a", base64(sigRecord("ED")), "trusted comment: t", kGlobalLine),
       "first line is not an untrusted comment"},
      {"signature line not base64", sigText("untrusted comment: a", "RU*", "trusted comment: t", kGlobalLine),
       "signature line is not valid base64"},
      {"signature record short", sigText("untrusted comment: a", base64(sigRecord("ED").substr(0, 73)), "trusted comment: t", kGlobalLine),
       "signature record is 73 bytes, want 74"},
      {"unknown algorithm", sigText("untrusted comment: a", base64(sigRecord("Ex")), "trusted comment: t", kGlobalLine),
       "unsupported algorithm \"Ex\""},
      {"trusted prefix missing", sigText("untrusted comment: a", base64(sigRecord("ED")), "t", kGlobalLine),
       "third line is not a trusted comment"},
      {"global not base64", sigText("untrusted comment: a", base64(sigRecord("ED")), "trusted comment: t", "%%"),
       "global signature is not valid base64"},
      {"global short", sigText("untrusted comment: a", base64(sigRecord("ED")), "trusted comment: t", base64(std::string(63, 'G'))),
       "global signature is 63 bytes, want 64"},
      {"text after the global signature", good + "extra\n", "unexpected text after the global signature"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto sig = parseSignature(row.text);
    ASSERT_FALSE(sig);
    EXPECT_NE(sig.error().message().find(row.want), std::string::npos) << sig.error().message();
  }
}

// Signatures made by the real minisign tool, checked field by field.
class VerifySignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testing::generateKey(dir_.path(), "k");
    other_ = testing::generateKey(dir_.path(), "other");
    file_ = dir_.path() / "artifact.tar.gz";
    testing::writeText(file_, content_);
  }

  // value_or lets the test go on with an all-zero key after a reported parse failure, and that key
  // fails the later checks.
  PublicKey parsedKey(const testing::MinisignKey& k) {
    auto key = parsePublicKey(k.pubText);
    EXPECT_TRUE(key);
    return key.value_or(PublicKey{});
  }

  Signature parsedSig(testing::SigForm form) {
    auto sig = parseSignature(testing::signFile(key_, file_, form));
    EXPECT_TRUE(sig);
    return sig.value_or(Signature{});
  }

  testing::TempDir dir_;
  testing::MinisignKey key_;
  testing::MinisignKey other_;
  std::filesystem::path file_;
  // The explicit length of 16 keeps the NUL and 0xff bytes: 14 characters of text, then those two.
  std::string content_ = std::string("release bytes\n\0\xff", 16);
};

TEST_F(VerifySignatureTest, BothFormsVerifyAndEveryTamperingFails) {
  for (auto form : {testing::SigForm::Prehashed, testing::SigForm::Legacy}) {
    SCOPED_TRACE(form == testing::SigForm::Prehashed ? "prehashed" : "legacy");
    auto key = parsedKey(key_);
    auto sig = parsedSig(form);
    // The form passed to signFile decides the algorithm id, which parseSignature maps to
    // prehashed.
    EXPECT_EQ(sig.prehashed, form == testing::SigForm::Prehashed);
    auto ok = verifySignature(key, sig, content_);
    EXPECT_TRUE(ok) << ok.error().message();

    struct Row {
      const char* name;
      std::string content;
      Signature sig;
      const char* want;
    };
    std::string flippedContent = content_;
    flippedContent[3] ^= 0x01;
    Signature flippedSig = sig;
    flippedSig.signature[10] ^= 0x01;
    Signature alteredComment = sig;
    alteredComment.trustedComment += " ";
    Signature flippedGlobal = sig;
    flippedGlobal.globalSignature[0] ^= 0x80;
    Signature otherForm = sig;
    // Swapping the flag makes the Ed25519 check run over the digest instead of the content, or the
    // reverse. The content check therefore fails before the global one.
    otherForm.prehashed = !sig.prehashed;
    // The content check runs before the global check, so the first four rows never reach the
    // global signature. Appending one space to the comment is enough because the global signature
    // covers it byte for byte.
    const Row rows[] = {
        {"flipped content byte", flippedContent, sig, "signature does not match the content"},
        {"truncated content", content_.substr(0, content_.size() - 1), sig, "signature does not match the content"},
        {"flipped signature byte", content_, flippedSig, "signature does not match the content"},
        {"algorithm id swapped", content_, otherForm, "signature does not match the content"},
        {"altered trusted comment", content_, alteredComment, "global signature does not match the trusted comment"},
        {"flipped global signature", content_, flippedGlobal, "global signature does not match the trusted comment"},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      auto res = verifySignature(key, row.sig, row.content);
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), row.want);
    }
  }
}

TEST_F(VerifySignatureTest, KeyIdMustMatch) {
  auto sig = parsedSig(testing::SigForm::Prehashed);
  auto other = parsedKey(other_);
  auto res = verifySignature(other, sig, content_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "signature key id " + formatKeyId(sig.keyId) + " does not match public key id " +
                                       formatKeyId(other.keyId));

  // Another key presenting the signer's id still fails on the signature.
  other.keyId = sig.keyId;
  // With the id check passed, the Ed25519 check still fails because the key bytes differ.
  res = verifySignature(other, sig, content_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "signature does not match the content");
}

TEST_F(VerifySignatureTest, KeyIdReadsAsMinisignPrintsIt) {
  // minisign writes the id into its public key comment as a hex number
  // (without leading zeros); ours always has 16 digits.
  for (const auto& key : {key_, other_}) {
    auto comment = key.pubText.substr(0, key.pubText.find('\n'));
    auto theirs = comment.substr(comment.rfind(' ') + 1);
    auto ours = formatKeyId(parsedKey(key).keyId);
    EXPECT_EQ(ours.size(), 16u);
    // Compared as numbers, since minisign omits leading zeros in its comment.
    EXPECT_EQ(std::stoull(ours, nullptr, 16), std::stoull(theirs, nullptr, 16)) << theirs;
  }
  // The first byte is the least significant, so 0x10 prints as the last two digits.
  EXPECT_EQ(formatKeyId(KeyId{0x10, 0, 0, 0, 0, 0, 0, 0}), "0000000000000010");
}

}  // namespace
}  // namespace tessal::trust
