/*
 * Decodes base64 through libsodium by trying four variants in turn and returning the first one
 * that accepts the whole trimmed text. The buffer is sized text.size()/4*3+3 bytes and then cut to
 * the decoded length; an 8-character input gets 9 bytes.
 */
#include "agent/internal/manifest/base64.h"

#include <sodium.h>

#include "common/trim_space.h"

namespace tessal::manifest {

Result<std::string> decodeBase64(std::string_view text) {
  text = trimSpace(text);
  // A libsodium start-up failure is reported with the same message as bad input.
  if (sodium_init() < 0) return fail("not valid base64");
  const int variants[] = {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                          sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING};
  std::string out(text.size() / 4 * 3 + 3, '\0');
  for (int variant : variants) {
    size_t len = 0;
    // b64_end left null: trailing text that is not base64 fails the variant.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                          &len, nullptr, variant) == 0) {
      out.resize(len);
      return out;
    }
  }
  return fail("not valid base64");
}

}  // namespace tessal::manifest
