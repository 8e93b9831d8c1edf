#pragma once
// One WireGuard UAPI exchange: standard input to a unix socket, a
// half-close, then everything the socket answers to standard output. The
// text is relayed unread (it may hold a private key), never through the
// command line or a file.

#include <string>

namespace tessal::tunseal {

// Returns the exit status: 0, or 1 after "uapi dial <path>: <error>" or
// "uapi write: <error>" on standard error.
int relayUapi(const std::string& socketPath, int in, int out, int err);

}  // namespace tessal::tunseal
