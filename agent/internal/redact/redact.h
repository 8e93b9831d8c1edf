#pragma once
// Decides from a key's name whether its value is a secret, for configurations
// that are shown or echoed.

#include <string_view>

namespace tessal::redact {

// True when the upper-cased key contains PASSWORD, PASSWD, TOKEN, SECRET,
// PRIVATE, APIKEY or API_KEY, ends in "_KEY", or is "KEY".
bool IsSecretKey(std::string_view key);

}  // namespace tessal::redact
