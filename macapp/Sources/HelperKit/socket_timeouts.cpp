/*
 * Applies one whole-second time-out to both directions of a socket.
 */
#include "macapp/Sources/HelperKit/socket_timeouts.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace tessal::helperkit {

void setSocketTimeouts(int fd, std::chrono::seconds timeout) {
  timeval tv{};
  // Only seconds are set and tv_usec stays zero; a zero timeout means the socket waits without a
  // bound.
  tv.tv_sec = static_cast<time_t>(timeout.count());
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace tessal::helperkit
