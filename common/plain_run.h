#pragma once
// Where a run of string bytes that JSON reading and writing pass through
// untouched ends, found sixteen bytes at a time: strings such as the
// kilobytes of base64 in a signed change are mostly such runs.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tessal::json {

// The index of the first byte at or after `from` that is a control
// character, '"', '\\' or not ASCII; s.size() when there is none.
inline size_t plainRunEnd(std::string_view s, size_t from) {
  // Sixteen bytes at a time in the vector registers every target has. As
  // signed bytes, those from 0x80 up are negative, so one comparison finds
  // them and the control characters.
  using Bytes = signed char __attribute__((vector_size(16)));
  using Lanes = uint64_t __attribute__((vector_size(16)));
  size_t i = from;
  for (; i + 16 <= s.size(); i += 16) {
    Bytes b;
    std::memcpy(&b, s.data() + i, 16);
    auto stops = reinterpret_cast<Lanes>((b < 0x20) | (b == '"') | (b == '\\'));
    if ((stops[0] | stops[1]) != 0) break;
  }
  for (; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) return i;
  }
  return s.size();
}

}  // namespace tessal::json
