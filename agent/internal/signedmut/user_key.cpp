/*
 * Builds the SSH wire form of an Ed25519 public key, reads that form back out of an OpenSSH public
 * key line, and derives the fingerprint and pin file name from the SHA-256 of it. Parsing splits
 * the line on white space, base64-decodes the second field and walks the blob with readSSHString,
 * which consumes from the front of a view; marshalSSHEd25519 writes the same layout with
 * appendSSHString. Fingerprint and pinFileName hash the same blob, so a line's comment never
 * changes either one.
 */
#include "agent/internal/signedmut/user_key.h"

#include <fmt/format.h>
#include <sodium.h>

#include <vector>

#include "common/base64.h"

namespace tessal::signedmut {

namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::string_view kSpace = " \t\n\v\f\r";

// Gives the raw 32-byte digest, not hex or base64; each caller encodes it its own way.
std::string sha256(std::string_view bytes) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

// A 4-byte big-endian length, then the bytes: "ssh-ed25519" (11 bytes) becomes 00 00 00 0b
// followed by the text.
void appendSSHString(std::string& out, std::string_view s) {
  auto n = static_cast<uint32_t>(s.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += s;
}

// One length-prefixed string from the front of `buf`, which moves past it.
Result<std::string_view> readSSHString(std::string_view& buf) {
  if (buf.size() < 4) return fail("short length prefix");
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(buf[i])); };
  uint32_t n = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // Compared with buf.size() - 4, which cannot underflow after the size check above, instead of
  // adding 4 to n, so a prefix near 2^32 cannot wrap.
  if (n > buf.size() - 4) return fail("length prefix exceeds buffer");
  auto s = buf.substr(4, n);
  buf.remove_prefix(4 + n);
  return s;
}

// Splits on runs of the six ASCII white-space characters and drops empty fields; a newline is a
// separator, so later lines of a file only add fields.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while ((i = s.find_first_not_of(kSpace, i)) != std::string_view::npos) {
    size_t end = s.find_first_of(kSpace, i);
    // end - i is the field's length; npos makes the field run to the end of the input.
    out.push_back(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return out;
}

}  // namespace

std::string UserKey::Fingerprint() const {
  // The 32-byte digest in unpadded base64 is 43 characters.
  return "SHA256:" + encodeBase64Unpadded(sha256(marshalSSHEd25519(Pub)));
}

std::string marshalSSHEd25519(const PublicKey& pub) {
  std::string blob;
  // 4 + 11 + 4 + 32 = 51 bytes.
  blob.reserve(4 + kKeyType.size() + 4 + pub.size());
  appendSSHString(blob, kKeyType);
  appendSSHString(blob, std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  return blob;
}

Result<PublicKey> ParseOpenSSHEd25519(std::string_view line) {
  auto parts = fields(line);
  // Fields after the second, whether a comment or text from following lines, are never read.
  if (parts.size() < 2) return fail("expected 'ssh-ed25519 <base64> [comment]'");
  if (parts[0] != kKeyType) {
    return fail(fmt::format("unsupported key type {} (only ssh-ed25519)", quote(parts[0])));
  }
  auto blob = decodeBase64(parts[1]);
  if (!blob) return fail(wrap("base64", blob.error()));
  std::string_view rest = *blob;
  auto algo = readSSHString(rest);
  if (!algo) return fail(wrap("wire algo field", algo.error()));
  if (*algo != kKeyType) return fail(fmt::format("wire algo {} != ssh-ed25519", quote(*algo)));
  auto key = readSSHString(rest);
  if (!key) return fail(wrap("wire key field", key.error()));
  // The blob must be exactly two SSH strings; anything after the key field is refused.
  if (!rest.empty()) return fail("trailing bytes after key field");
  PublicKey pub{};
  if (key->size() != pub.size()) {
    return fail(fmt::format("key is {} bytes, want {}", key->size(), pub.size()));
  }
  std::copy(key->begin(), key->end(), pub.begin());
  return pub;
}

std::string pinFileName(const PublicKey& pub) {
  auto digest = sha256(marshalSSHEd25519(pub));
  std::string name;
  // 8 digest bytes give 16 hex characters; with ".pub" the name is 20 characters.
  for (size_t i = 0; i < 8; ++i) {
    name += fmt::format("{:02x}", static_cast<unsigned char>(digest[i]));
  }
  return name + ".pub";
}

}  // namespace tessal::signedmut
