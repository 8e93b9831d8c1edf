#include "agent/internal/basicauth/credentials.h"

#include <re2/re2.h>

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace tessal::basicauth {
namespace {

const RE2& userRe() {
  static const RE2 re(R"(^[A-Za-z0-9._@-]{1,64}$)");
  return re;
}

const RE2& hashRe() {
  static const RE2 re(R"(^\$2[abxy]\$[0-9]{2}\$[./A-Za-z0-9]{53}$)");
  return re;
}

bool fullMatch(const RE2& re, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

struct PasswordShape {
  size_t codePoints = 0;
  bool hasControl = false;
};

// Walks the password as UTF-8; nullopt when it is not valid UTF-8
// (overlong forms, surrogates and code points past U+10FFFF included).
std::optional<PasswordShape> inspect(std::string_view text) {
  PasswordShape shape;
  for (size_t i = 0; i < text.size();) {
    auto b0 = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t cp;
    uint32_t min;
    if (b0 < 0x80) { extra = 0; cp = b0; min = 0; }
    else if ((b0 & 0xE0) == 0xC0) { extra = 1; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { extra = 2; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { extra = 3; cp = b0 & 0x07; min = 0x10000; }
    else return std::nullopt;
    if (text.size() - i - 1 < extra) return std::nullopt;  // sequence cut short
    for (size_t k = 1; k <= extra; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp < 0x20 || cp == 0x7F) shape.hasControl = true;
    ++shape.codePoints;
    i += extra + 1;
  }
  return shape;
}

}  // namespace

Status ValidateCredentials(std::string_view user, std::string_view password) {
  if (!ValidUsername(user)) return fail("username must be 1-64 characters of [A-Za-z0-9._@-]");
  auto shape = inspect(password);
  if (!shape) return fail("password must be valid UTF-8");
  if (shape->codePoints < kMinPasswordChars) {
    return fail(fmt::format("password must be at least {} characters", kMinPasswordChars));
  }
  if (password.size() > kMaxPasswordBytes) {
    return fail(fmt::format("password must be at most {} bytes", kMaxPasswordBytes));
  }
  if (shape->hasControl) return fail("password must not contain control characters");
  return {};
}

bool ValidUsername(std::string_view user) { return fullMatch(userRe(), user); }

bool ValidHash(std::string_view hash) { return fullMatch(hashRe(), hash); }

}  // namespace tessal::basicauth
