/*
 * Asks a running helper for its systemStatus over the Unix socket and prints the status as
 * indented JSON on stdout. Every failure is written to stderr, and the return value is then 1.
 */
#include <cstdio>

#include "macapp/Sources/HelperKit/messages.h"
#include "macapp/Sources/HelperKit/request_id.h"
#include "macapp/Sources/HelperKit/unix_socket_client.h"
#include "macapp/Sources/TessalHelper/commands.h"

namespace tessal::helper {

namespace {

int failWith(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  return 1;
}

}  // namespace

int runClient(const HelperSettings& settings) {
  helperkit::RPCRequest request{helperkit::newRequestId(), "systemStatus", std::nullopt};
  auto line = helperkit::UnixSocketClient::send(settings.socketPath, helperkit::encode(request),
                                                std::chrono::seconds(5));
  // The exchange is bounded by five seconds; a transport failure and an undecodable reply are both
  // reported as the helper being unreachable.
  if (!line) return failWith("helper not reachable: " + line.error().description());
  auto reply = helperkit::decodeResponse(*line);
  if (!reply) return failWith("helper not reachable: " + reply.error().message());
  // A reply without a status is reported with its error text, or "unknown" when it carries none.
  if (!reply->status()) return failWith("error: " + reply->error().value_or("unknown"));
  // A map, so the keys print in sorted order.
  nlohmann::json sorted = helperkit::toJson(*reply->status());
  std::fputs((sorted.dump(2) + "\n").c_str(), stdout);
  return 0;
}

}  // namespace tessal::helper
