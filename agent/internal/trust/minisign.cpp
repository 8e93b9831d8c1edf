/*
 * Parses minisign public key and signature text into fixed-size byte records and verifies one
 * signature with one key through libsodium. Both parsers split the text into lines, base64-decode
 * a record, check its length and two-byte algorithm id, and copy out the 8-byte key id and the key
 * or signature bytes. verifySignature compares key ids, then checks the Ed25519 signature over the
 * content or its BLAKE2b-512 digest. Last, it checks the global signature over the signature bytes
 * and the trusted comment.
 */
#include "agent/internal/trust/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "common/base64.h"
#include "common/trim_space.h"

namespace tessal::trust {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two algorithm bytes, an 8-byte key id and a 32-byte Ed25519 key: 42 bytes.
constexpr size_t kKeyRecordSize = 2 + 8 + 32;
// Same layout with a 64-byte signature: 74 bytes.
constexpr size_t kSignatureRecordSize = 2 + 8 + 64;

void ensureSodium() {
  // sodium_init is idempotent and thread-safe; failure means no usable
  // random source, which verification cannot work around.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

// Always returns at least one line, "" for empty text. A text ending in '\n' gives a final empty
// line, and one '\r' before each line end is dropped.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Standard base64 with padding, the whole text or nothing.
std::optional<std::vector<uint8_t>> decodeRecord(std::string_view text) {
  auto bytes = decodeBase64(text);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

// Callers use this only after a length check, so at least two bytes exist.
std::string algorithmText(const std::vector<uint8_t>& record) {
  return quote(std::string_view(reinterpret_cast<const char*>(record.data()), 2));
}

}  // namespace

Result<PublicKey> parsePublicKey(std::string_view text) {
  // The whole text is trimmed first, so leading blank lines don't hide the comment. lines[0]
  // always exists because splitLines never returns an empty list.
  auto lines = splitLines(trimSpace(text));
  std::string_view keyLine = lines[0];
  // Without a comment the first line is taken as the key line. Anything after the key line is
  // ignored.
  if (keyLine.starts_with(kUntrustedPrefix)) {
    if (lines.size() < 2) return fail("public key: missing key line after the untrusted comment");
    keyLine = lines[1];
  }
  keyLine = trimSpace(keyLine);
  if (keyLine.empty()) return fail("public key: empty key line");
  auto record = decodeRecord(keyLine);
  if (!record) return fail("public key: key line is not valid base64");
  if (record->size() != kKeyRecordSize) {
    return fail(fmt::format("public key: key record is {} bytes, want {}", record->size(), kKeyRecordSize));
  }
  // Only "Ed" is accepted for keys; "ED" is an id that parseSignature accepts.
  if ((*record)[0] != 'E' || (*record)[1] != 'd') {
    return fail(fmt::format("public key: unsupported algorithm {}", algorithmText(*record)));
  }
  PublicKey key;
  // Bytes 2 to 9 are the key id and bytes 10 to 41 the key.
  std::copy_n(record->begin() + 2, key.keyId.size(), key.keyId.begin());
  std::copy_n(record->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Result<Signature> parseSignature(std::string_view text) {
  // Unlike parsePublicKey, the text is not trimmed as a whole, so a leading blank line makes the
  // first line fail the comment check.
  auto lines = splitLines(text);
  // Blank lines at the end (a final line end) are not lines of the format.
  while (!lines.empty() && trimSpace(lines.back()).empty()) lines.pop_back();
  if (lines.size() < 4) return fail(fmt::format("signature: truncated: {} of 4 lines", lines.size()));
  if (lines.size() > 4) return fail("signature: unexpected text after the global signature");
  if (!lines[0].starts_with(kUntrustedPrefix)) return fail("signature: first line is not an untrusted comment");

  auto record = decodeRecord(trimSpace(lines[1]));
  if (!record) return fail("signature: signature line is not valid base64");
  if (record->size() != kSignatureRecordSize) {
    return fail(fmt::format("signature: signature record is {} bytes, want {}", record->size(), kSignatureRecordSize));
  }
  Signature sig;
  // "Ed" means the signature covers the content and "ED" its digest. Any other id is refused.
  if ((*record)[0] == 'E' && (*record)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*record)[0] == 'E' && (*record)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return fail(fmt::format("signature: unsupported algorithm {}", algorithmText(*record)));
  }
  std::copy_n(record->begin() + 2, sig.keyId.size(), sig.keyId.begin());
  std::copy_n(record->begin() + 10, sig.signature.size(), sig.signature.begin());

  if (!lines[2].starts_with(kTrustedPrefix)) return fail("signature: third line is not a trusted comment");
  // The prefix includes its trailing space. The rest of the line is kept as it is and may be
  // empty.
  sig.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));

  auto global = decodeRecord(trimSpace(lines[3]));
  if (!global) return fail("signature: global signature is not valid base64");
  if (global->size() != sig.globalSignature.size()) {
    return fail(fmt::format("signature: global signature is {} bytes, want {}", global->size(),
                            sig.globalSignature.size()));
  }
  std::copy(global->begin(), global->end(), sig.globalSignature.begin());
  return sig;
}

Status verifySignature(const PublicKey& key, const Signature& sig, std::string_view content) {
  ensureSodium();
  // The id check comes first, so a wrong key is reported by its id rather than as a bad signature.
  if (sig.keyId != key.keyId) {
    return fail(fmt::format("signature key id {} does not match public key id {}", formatKeyId(sig.keyId),
                            formatKeyId(key.keyId)));
  }
  // 64 bytes, the BLAKE2b-512 digest size used for prehashed signatures.
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  const auto* message = reinterpret_cast<const unsigned char*>(content.data());
  size_t messageLen = content.size();
  if (sig.prehashed) {
    // Unkeyed hash of the whole content. The Ed25519 check then runs over these 64 bytes instead
    // of the content.
    crypto_generichash(digest.data(), digest.size(), message, messageLen, nullptr, 0);
    message = digest.data();
    messageLen = digest.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), message, messageLen, key.key.data()) != 0) {
    return fail("signature does not match the content");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, so
  // changing either one breaks it.
  std::string covered(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  covered += sig.trustedComment;
  if (crypto_sign_verify_detached(sig.globalSignature.data(), reinterpret_cast<const unsigned char*>(covered.data()),
                                  covered.size(), key.key.data()) != 0) {
    return fail("global signature does not match the trusted comment");
  }
  return {};
}

std::string formatKeyId(const KeyId& id) {
  std::string out;
  // Bytes are written from last to first, so id 01 02 … 08 prints as "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

}  // namespace tessal::trust
