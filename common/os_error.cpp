/*
 * Formats errno values as lower-case text and builds Go-style errors that read "<op> <path>:
 * <text>".
 */
#include "common/os_error.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

namespace tessal {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // strerror's capitalised first letter is lowered, so ENOTDIR reads "not a directory", the form
  // the tests expect.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error osError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

}  // namespace tessal
