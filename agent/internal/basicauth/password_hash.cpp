#include "agent/internal/basicauth/password_hash.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "agent/internal/basicauth/credentials.h"

namespace tessal::basicauth {
namespace {

Error hashError(std::string_view cause) { return wrap("hash password", Error(std::string(cause))); }

}  // namespace

Result<std::string> Hash(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return fail(hashError(fmt::format("password length exceeds {} bytes", kMaxPasswordBytes)));
  }
  if (password.find('\0') != std::string_view::npos) {
    return fail(hashError("password contains a NUL byte"));
  }

  // A null random-bytes argument makes libcrypt draw the salt from the
  // operating system's random source.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return fail(hashError(fmt::format("generate salt: {}", std::strerror(errno))));
  }

  // crypt_data is ~32 KiB: too large for the stack of a worker thread.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string key(password);
  errno = 0;
  const char* out = crypt_r(key.c_str(), setting, data.get());
  // libcrypt signals failure with a null pointer or a text starting with '*'.
  if (out == nullptr || out[0] == '*') {
    return fail(hashError(errno != 0 ? std::strerror(errno) : "crypt failed"));
  }
  std::string hash(out);
  std::memset(data.get(), 0, sizeof(crypt_data));  // holds key-derived state
  return hash;
}

}  // namespace tessal::basicauth
