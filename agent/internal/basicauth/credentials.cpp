/*
 * Checks basic-auth user names, passwords and bcrypt hashes. Names and hashes are matched whole
 * against regular expressions built once in function-local statics. A password is walked once as
 * UTF-8 to count code points and spot control characters; ValidateCredentials then applies its
 * rules in a fixed order and returns the first failure.
 */
#include "agent/internal/basicauth/credentials.h"

#include <re2/re2.h>

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "common/utf8.h"

namespace tessal::basicauth {
namespace {

const RE2& userRe() {
  static const RE2 re(R"(^[A-Za-z0-9._@-]{1,64}$)");
  return re;
}

const RE2& hashRe() {
  // Matches "$2", a variant letter, a two-digit cost and 53 characters of the bcrypt alphabet: 4 +
  // 3 + 53 = 60 characters.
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
    uint32_t cp = b0;
    // A byte below 0x80 is a whole code point. Otherwise validRuneLength gives the sequence's
    // length and fills cp, with 0 meaning invalid.
    size_t len = b0 < 0x80 ? 1 : utf8::validRuneLength(text, i, cp);
    if (len == 0) return std::nullopt;
    if (cp < 0x20 || cp == 0x7F) shape.hasControl = true;
    ++shape.codePoints;
    i += len;
  }
  return shape;
}

}  // namespace

Status ValidateCredentials(std::string_view user, std::string_view password) {
  if (!ValidUsername(user)) return fail("username must be 1-64 characters of [A-Za-z0-9._@-]");
  auto shape = inspect(password);
  if (!shape) return fail("password must be valid UTF-8");
  // The minimum counts code points but the maximum counts bytes: eight é pass the first rule, yet
  // 37 é are 74 bytes and fail the second.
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
