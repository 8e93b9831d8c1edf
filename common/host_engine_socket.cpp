/*
 * Reads the environment on each call, with no caching, so a later change to
 * TESSAL_VM_ENGINE_SOCKET is seen by the next caller.
 */
#include "common/host_engine_socket.h"

#include <cstdlib>

namespace tessal {

std::string hostEngineSocket() {
  const char* named = std::getenv("TESSAL_VM_ENGINE_SOCKET");
  if (named == nullptr || *named == '\0') return std::string(kDefaultHostEngineSocket);
  return named;
}

}  // namespace tessal
