#pragma once
// Answers one request line of the helper's protocol: decodes it, acts and
// audits as each method says, and encodes the reply. The caller was admitted
// before its request was read (run_server); its uid owns the tunnel it
// starts. Called from several of the server's workers at once.

#include <chrono>
#include <optional>
#include <string>

#include "macapp/Sources/HelperKit/messages.h"
#include "macapp/Sources/HelperKit/unix_socket.h"
#include "macapp/Sources/TessalHelper/audit_log.h"
#include "macapp/Sources/TessalHelper/tunnel_manager.h"

namespace tessal::helper {

inline constexpr std::string_view kHelperVersion = "0.0.1";

class RequestHandler {
 public:
  RequestHandler(TunnelManager& tunnels, const AuditLog& audit, std::chrono::system_clock::time_point startedAt);

  std::string handle(const std::string& request, const std::optional<helperkit::PeerInfo>& peer);

  helperkit::SystemStatus currentStatus();

 private:
  helperkit::RPCResponse respond(const helperkit::RPCRequest& request, const helperkit::PeerInfo& peer);

  TunnelManager& tunnels_;
  const AuditLog& audit_;
  std::chrono::system_clock::time_point startedAt_;
};

}  // namespace tessal::helper
