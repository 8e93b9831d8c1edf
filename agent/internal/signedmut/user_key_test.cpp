/*
 * Tests the wire form, fingerprint and pin file name of a known key, then gives
 * ParseOpenSSHEd25519 good lines with varied white space and comments and a table of malformed
 * ones, checking the error text of each failing step.
 */
#include "agent/internal/signedmut/user_key.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base64.h"

namespace tessal::signedmut {
namespace {

// Bytes 0 to 31 in order, so the expected key bytes are easy to spell out.
PublicKey sequentialKey() {
  PublicKey pub{};
  for (size_t i = 0; i < pub.size(); ++i) pub[i] = static_cast<uint8_t>(i);
  return pub;
}

std::string blobLine(std::string_view blob) { return "ssh-ed25519 " + encodeBase64(blob); }

std::string sshString(std::string_view s) {
  // The length is a single byte, so this helper only fits strings under 256 bytes, which covers
  // every use here.
  std::string out = {0, 0, 0, static_cast<char>(s.size())};
  return out + std::string(s);
}

TEST(UserKey, WireFormFingerprintAndFileName) {
  PublicKey pub = sequentialKey();
  std::string blob = marshalSSHEd25519(pub);
  ASSERT_EQ(blob.size(), 51u);
  // 0x0b is 11, the length of "ssh-ed25519"; prefix and name take 4 + 11 = 15 bytes.
  EXPECT_EQ(blob.substr(0, 15), std::string("\0\0\0\x0bssh-ed25519", 15));
  // 0x20 is 32: the key's length prefix sits at offset 15 and its bytes start at 19.
  EXPECT_EQ(blob.substr(15, 4), std::string("\0\0\0\x20", 4));
  EXPECT_EQ(blob.substr(19), std::string(reinterpret_cast<const char*>(pub.data()), 32));

  std::string fp = UserKey{"k.pub", pub}.Fingerprint();
  EXPECT_TRUE(fp.starts_with("SHA256:"));
  // "SHA256:" is 7 characters and the 32-byte digest is 43 unpadded base64 characters.
  EXPECT_EQ(fp.size(), 7u + 43u);
  EXPECT_EQ(fp.find('='), std::string::npos);

  std::string name = pinFileName(pub);
  ASSERT_EQ(name.size(), 20u);
  EXPECT_TRUE(name.ends_with(".pub"));
  // The first non-hex character is at index 16, the dot of ".pub".
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u);
  // Both come from the same digest: the name's hex is the fingerprint's first 8 bytes.
  auto digest = decodeBase64(fp.substr(7) + "=");
  ASSERT_TRUE(digest);
  std::string hex;
  for (size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", static_cast<unsigned char>((*digest)[i]));
  EXPECT_EQ(name.substr(0, 16), hex);
}

TEST(ParseOpenSSHEd25519, ReadsTheKeyOfALine) {
  PublicKey pub = sequentialKey();
  std::string blob = marshalSSHEd25519(pub);
  // The last line holds a second key after a newline; it is ignored because only the first two
  // fields count.
  for (std::string line : {blobLine(blob), blobLine(blob) + " me@laptop", "  " + blobLine(blob) + "\tcomment with spaces\n",
                           blobLine(blob) + " c\nssh-ed25519 AAAA second line"}) {
    SCOPED_TRACE(line);
    auto got = ParseOpenSSHEd25519(line);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, pub);
  }
}

TEST(ParseOpenSSHEd25519, RefusesMalformedLines) {
  // Any 32 bytes serve as the key body here, since only its length is checked.
  std::string key(32, 'k');
  struct Row {
    std::string name;
    std::string line;
    std::string want;
  } rows[] = {
      {"one field", "ssh-ed25519", "expected 'ssh-ed25519 <base64> [comment]'"},
      {"empty", "   ", "expected 'ssh-ed25519 <base64> [comment]'"},
      {"other key type", "ssh-rsa AAAA", "unsupported key type \"ssh-rsa\" (only ssh-ed25519)"},
      {"not base64", "ssh-ed25519 AA*A", "base64: illegal base64 data at input byte"},
      {"short length prefix", blobLine(std::string("\0\0\0", 3)), "wire algo field: short length prefix"},
      {"length beyond the blob", blobLine(std::string("\0\0\0\x20ssh", 7)), "wire algo field: length prefix exceeds buffer"},
      {"other wire algo", blobLine(sshString("ssh-rsa") + sshString(key)), "wire algo \"ssh-rsa\" != ssh-ed25519"},
      {"key field missing", blobLine(sshString("ssh-ed25519")), "wire key field: short length prefix"},
      {"trailing bytes", blobLine(sshString("ssh-ed25519") + sshString(key) + "x"), "trailing bytes after key field"},
      {"short key", blobLine(sshString("ssh-ed25519") + sshString(key.substr(1))), "key is 31 bytes, want 32"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseOpenSSHEd25519(row.line);
    ASSERT_FALSE(got);
    // Matched as a substring because wrapped messages can carry more detail, such as where base64
    // decoding stopped.
    EXPECT_NE(got.error().message().find(row.want), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace tessal::signedmut
