#pragma once
// Operating-system failures worded the way the rest of our errors read:
// "<op> <path>: <reason>", the reason in lower case ("no such file or
// directory").

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal {

// strerror(err) with its first letter in lower case.
std::string errnoText(int err);

// "<op> <path>: <errnoText(err)>".
Error osError(std::string_view op, std::string_view path, int err);

}  // namespace tessal
