#include "common/accept_errors.h"

#include <cerrno>

namespace tessal {

bool transientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a security module refused this one connection
      return true;
    default:
      return acceptOutOfResources(err);
  }
}

bool acceptOutOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace tessal
