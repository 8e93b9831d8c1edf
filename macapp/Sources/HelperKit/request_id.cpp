/*
 * Builds a random version 4 UUID from 16 bytes of kernel randomness and writes it as 36 upper-case
 * hex characters with dashes.
 */
#include "macapp/Sources/HelperKit/request_id.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace tessal::helperkit {

std::string newRequestId() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so it is called until all 16 are filled.
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) std::abort();  // the kernel's random source does not fail once initialised
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of 32 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace tessal::helperkit
