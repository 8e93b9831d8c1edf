/*
 * Implements percent-decoding and the Request lookups over headers, the raw query string and
 * router-filled path parameters; each lookup returns "" when nothing matches.
 */
#include "agent/internal/ipc/request.h"

#include <algorithm>
#include <cctype>

namespace tessal::ipc {
namespace {

// Returns -1 for any non-hex character, which percentDecode treats as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                              std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two characters must follow the percent sign, so a trailing "%4" yields nullopt, as does
      // "%zz" below.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Decodes to one byte, e.g. "%2F" gives "/"; a plus means a space only for queries, so "a+b"
      // stays unchanged in a path.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return "";
}

std::string Request::query(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    // Keys are compared after decoding, so "a%20b=1" answers query("a b"); a key with a bad escape
    // is skipped.
    if (!key || *key != name) continue;
    // A bare key such as "flag" yields "", the same as an absent one.
    if (eq == std::string_view::npos) return "";
    auto value = percentDecode(pair.substr(eq + 1), true);
    // With "a=%zz&a=2", the malformed first value is passed over and "2" is returned.
    if (value) return *value;
  }
  return "";
}

std::string Request::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

}  // namespace tessal::ipc
