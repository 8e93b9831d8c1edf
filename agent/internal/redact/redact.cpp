#include "agent/internal/redact/redact.h"

#include <array>
#include <string>

namespace tessal::redact {
namespace {

constexpr std::array<std::string_view, 7> kPatterns = {"PASSWORD", "PASSWD", "TOKEN", "SECRET",
                                                       "PRIVATE",  "APIKEY", "API_KEY"};

// Unicode upper-casing as far as it can produce the ASCII letters the
// patterns use: ASCII letters, plus dotless i (U+0131 -> I) and long s
// (U+017F -> S), so "ſecret" is not missed. Other bytes stay as they are.
std::string upperForMatching(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c == '\xC4' && i + 1 < key.size() && key[i + 1] == '\xB1') {
      out += 'I';
      ++i;
    } else if (c == '\xC5' && i + 1 < key.size() && key[i + 1] == '\xBF') {
      out += 'S';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  const std::string upper = upperForMatching(key);
  for (std::string_view pattern : kPatterns) {
    if (upper.find(pattern) != std::string::npos) return true;
  }
  return upper == "KEY" || upper.ends_with("_KEY");
}

}  // namespace tessal::redact
