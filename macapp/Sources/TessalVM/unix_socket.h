#pragma once
// Plain AF_UNIX stream sockets for the runner: dialling a host socket the way
// the guest ports reach it under passthrough.

#include <sys/un.h>

#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace tessal::vm {

// The longest path a unix address carries here: the relay keeps the limit of
// the platform it was written for (104 bytes with the terminating NUL).
inline constexpr size_t kMaxUnixPath = 103;

// The address of path; the caller has checked that it fits (kMaxUnixPath).
sockaddr_un unixAddress(std::string_view path);

// A connected stream socket (close-on-exec). Failures read
// "dial unix <path>: connect: <reason>".
[[nodiscard]] Result<UniqueFd> dialUnix(std::string_view path);

}  // namespace tessal::vm
