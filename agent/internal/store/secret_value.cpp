/*
 * Makes random secret strings from libsodium's random source. Alphabet charsets map each random
 * byte to one character. "hex" and "base64" encode random bytes and cut the text to length, while
 * "base64_bytes" encodes length bytes with padding. Random bytes used for alphabets are wiped once
 * mapped.
 */
#include "agent/internal/store/secret_value.h"

#include <sodium.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace tessal::store {

namespace {

constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kAlphanumericSymbols =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*-_=+";

std::vector<unsigned char> randomBytes(size_t n) {
  // sodium_init may be called repeatedly; it must run before randombytes_buf.
  if (sodium_init() < 0) std::abort();
  std::vector<unsigned char> out(n);
  randombytes_buf(out.data(), out.size());
  return out;
}

// Each character is the alphabet's entry at one random byte modulo its size.
std::string fromAlphabet(std::string_view alphabet, size_t length) {
  auto bytes = randomBytes(length);
  std::string out;
  out.reserve(length);
  // For example, byte 65 in the 62-letter alphabet picks entry 3, 'd'.
  for (unsigned char b : bytes) out += alphabet[b % alphabet.size()];
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

std::string base64(const std::vector<unsigned char>& bytes, int variant) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

Result<std::string> GenerateSecretValue(const std::string& charset, int length) {
  // Both ends are inclusive: 8 and 256 pass, 7 and 257 fail.
  if (length < 8 || length > 256) return fail(fmt::format("length must be 8..256, got {}", length));
  const auto n = static_cast<size_t>(length);
  if (charset.empty() || charset == "alphanumeric") return fromAlphabet(kAlphanumeric, n);
  if (charset == "alphanumeric_symbols") return fromAlphabet(kAlphanumericSymbols, n);
  if (charset == "hex") {
    // Two hex digits per byte, rounded up: 9 characters take 5 bytes, 10 digits plus a NUL, then
    // cut to 9.
    auto bytes = randomBytes((n + 1) / 2);
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.resize(n);
    return out;
  }
  if (charset == "base64") {
    // Unpadded base64 of n bytes is longer than n, e.g. 10 bytes give 14 characters, cut to 10.
    std::string out = base64(randomBytes(n), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    out.resize(n);
    return out;
  }
  // Not cut: 10 bytes give 14 characters followed by "==".
  if (charset == "base64_bytes") return base64(randomBytes(n), sodium_base64_VARIANT_ORIGINAL);
  // Charset names match exactly, so "HEX" is unknown.
  return fail(fmt::format("unknown charset {}", quote(charset)));
}

}  // namespace tessal::store
