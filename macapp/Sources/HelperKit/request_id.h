#pragma once
// Request identifiers: a random (version 4) UUID in its canonical text form,
// 36 characters, upper-case hexadecimal digits.

#include <string>

namespace tessal::helperkit {

std::string newRequestId();

}  // namespace tessal::helperkit
