/*
 * Joins the failed step, the system text for code and the number itself.
 */
#include "macapp/Sources/HelperKit/socket_error.h"

#include <cstring>

#include <fmt/format.h>

namespace tessal::helperkit {

std::string SocketError::description() const {
  return fmt::format("{} failed: {} ({})", op, std::strerror(code), code);
}

}  // namespace tessal::helperkit
