#pragma once
// Receive and send time-outs of one socket.

#include <chrono>

namespace tessal::helperkit {

// Sets SO_RCVTIMEO and SO_SNDTIMEO; failures are ignored (the socket then
// waits without a bound, as it would have anyway).
void setSocketTimeouts(int fd, std::chrono::seconds timeout);

}  // namespace tessal::helperkit
