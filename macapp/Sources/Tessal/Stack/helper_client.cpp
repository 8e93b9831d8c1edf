/*
 * Sends one tunnel request to the root helper and turns the reply into a tunnel status or an error
 * text; sendTunnel hands the blocking exchange to a worker thread through the scheduler.
 */
#include "Stack/helper_client.h"

#include <cstdlib>
#include <utility>

#include "macapp/Sources/HelperKit/helper_constants.h"
#include "macapp/Sources/HelperKit/request_id.h"
#include "macapp/Sources/HelperKit/unix_socket_client.h"

namespace tessal::app {

using helperkit::HelperMethod;
using helperkit::TunnelConfig;
using helperkit::TunnelStatus;

std::string HelperClient::defaultSocketPath() {
  // An empty variable counts as unset.
  if (const char* path = std::getenv("TESSAL_HELPER_SOCKET"); path != nullptr && *path != '\0') return path;
  return std::string(helperkit::HelperConstants::daemonSocketPath);
}

HelperClient::HelperClient(Scheduler& scheduler, std::string socketPath)
    : scheduler_(scheduler), socketPath_(std::move(socketPath)) {}

Result<TunnelStatus> HelperClient::exchange(const std::string& socketPath, HelperMethod method,
                                            const std::optional<TunnelConfig>& tunnel) {
  // Each request gets a fresh id; the optional tunnel config rides along as given.
  helperkit::RPCRequest request{helperkit::newRequestId(), std::string(helperkit::wireName(method)), tunnel};
  auto reply = helperkit::UnixSocketClient::send(socketPath, helperkit::encode(request), kTimeout);
  // A transport failure keeps the transport's own description as the error text.
  if (!reply) return fail(reply.error().description());
  auto response = helperkit::decodeResponse(*reply);
  if (!response) return fail(response.error());
  // The tunnel wins over the ok flag: a reply may carry both a status and a
  // complaint. The reply's id is not compared: one request per connection.
  if (response->tunnel()) return *response->tunnel();
  return fail(response->error().value_or("unbekannter Helper-Fehler"));
}

Task<Result<TunnelStatus>> HelperClient::sendTunnel(HelperMethod method, std::optional<TunnelConfig> tunnel) {
  // The path and config are copied into the lambda, so the worker reads nothing of this client.
  auto work = [path = socketPath_, method, tunnel = std::move(tunnel)] { return exchange(path, method, tunnel); };
  co_return co_await scheduler_.runOffThread(std::move(work));
}

}  // namespace tessal::app
