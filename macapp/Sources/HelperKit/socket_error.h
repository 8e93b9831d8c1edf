#pragma once
// The transport's only error: the step that failed and the system error
// number (Linux errno values, e.g. ECONNREFUSED 111, EAGAIN 11).

#include <cstdint>
#include <string>

namespace tessal::helperkit {

struct SocketError {
  std::string op;  // "socket", "addr", "bind", "listen", "accept", "connect", "write" or "read"
  int32_t code = 0;

  // "<op> failed: <system text> (<code>)", e.g. "connect failed: No such file or directory (2)".
  std::string description() const;
};

}  // namespace tessal::helperkit
