#pragma once
// One direction of a byte relay between two stream sockets.

#include <span>

namespace tessal {

// Copies from `from` to `to` through `buffer` until `from` ends or fails, or a
// write fails or writes nothing; continues after short writes and EINTR.
// Writes use MSG_NOSIGNAL, so a peer that has gone never raises SIGPIPE.
// Closes and shuts down nothing.
void pumpStream(int from, int to, std::span<char> buffer);

}  // namespace tessal
