/*
 * Loops write(2) until every byte is taken, retrying on EINTR and turning any other failure into
 * an error naming the path.
 */
#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace tessal {

Status writeAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("write", path, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tessal
