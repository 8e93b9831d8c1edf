/*
 * Builds the error texts and the blocking exchange behind DockerAPIClient: rawGet refuses any
 * socket that is not the user's own, sends one GET and keeps the body unless the status line
 * carries a number outside 200 to 299.
 */
#include "Stack/docker_api_client.h"

#include "Stack/own_socket.h"
#include "Stack/unix_http_exchange.h"

namespace tessal::app {

std::string DockerAPIError::description() const {
  switch (kind) {
    case Kind::http: return "Docker API HTTP " + std::to_string(status);
    case Kind::unreachable: return "VM-Docker nicht erreichbar";
    case Kind::decode: return "Antwort nicht lesbar";
  }
  return {};
}

DockerResult<std::string> DockerAPIClient::rawGet(const std::string& socketPath, const std::string& path) {
  if (!isOwnSocket(socketPath)) return std::unexpected(DockerAPIError::unreachable());
  auto answer = unixHttpExchange(socketPath, "GET", path, {.timeout = kTimeout, .deadline = kDeadline});
  if (!answer) {
    // A connection that could not be made counts as unreachable; any other failed exchange as an
    // unreadable answer.
    return std::unexpected(answer.error() == UnixHttpFailure::unreachable ? DockerAPIError::unreachable()
                                                                           : DockerAPIError::decode());
  }
  // An unreadable status line is no reason to refuse the body.
  if (answer->status && (*answer->status < 200 || *answer->status > 299)) {
    return std::unexpected(DockerAPIError::http(*answer->status));
  }
  return std::move(answer->body);
}

}  // namespace tessal::app
