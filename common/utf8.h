#pragma once
// UTF-8 decoding with Go's rules: every byte that does not start a valid
// sequence counts as one invalid rune.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessal::utf8 {

// Length of the valid UTF-8 sequence of two to four bytes at s[i] (its code
// point in cp), or 0 when the bytes there do not form one. Overlong forms,
// surrogates and code points above U+10FFFF are invalid, so every bad byte
// becomes one U+FFFD, as with Go's utf8.DecodeRune.
size_t validRuneLength(std::string_view s, size_t i, uint32_t& cp);

// Whether every byte of s belongs to a valid sequence (by the rule above).
bool valid(std::string_view s);

// Appends the UTF-8 encoding of a valid code point.
void appendRune(std::string& out, uint32_t cp);

}  // namespace tessal::utf8
