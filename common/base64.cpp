/*
 * Base64 encoding and decoding on top of libsodium. The three encoders share one helper and differ
 * only in the libsodium variant they pass. Decoding accepts only padded standard base64 that
 * covers the whole input.
 */
#include "common/base64.h"

#include <fmt/format.h>
#include <sodium.h>

namespace tessal {

namespace {

std::string encode(std::string_view bytes, int variant) {
  // sodium_base64_encoded_len counts a terminating NUL, so the buffer is one byte longer than the
  // text; the resize below drops that byte.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  // Each 4 characters give at most 3 bytes, and the extra 3 cover lengths that are not a multiple
  // of 4; for example, 6 characters get 6/4*3+3 = 6 bytes of room.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
  // A parse that stops short of the end, such as on trailing garbage, fails just like a nonzero
  // return; the reported offset is where parsing stopped, or 0 when no end was set.
  if (rc != 0 || end != text.data() + text.size()) {
    size_t at = end == nullptr ? 0 : static_cast<size_t>(end - text.data());
    return fail(fmt::format("illegal base64 data at input byte {}", at));
  }
  out.resize(len);
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string encodeBase64Unpadded(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

std::string encodeBase64Url(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace tessal
