#pragma once
// Answers one request line of the helper's protocol: decodes it, checks the
// caller when asked to, acts and audits as each method says, and encodes the
// reply. Runs on the helper's one serving thread.

#include <chrono>
#include <optional>
#include <string>

#include "macapp/Sources/HelperKit/messages.h"
#include "macapp/Sources/HelperKit/unix_socket.h"
#include "macapp/Sources/TessalHelper/audit_log.h"
#include "macapp/Sources/TessalHelper/caller_allow_list.h"
#include "macapp/Sources/TessalHelper/tunnel_manager.h"

namespace tessal::helper {

inline constexpr std::string_view kHelperVersion = "0.0.1";

class RequestHandler {
 public:
  // callers is consulted only when enforceCaller is true.
  RequestHandler(TunnelManager& tunnels, const AuditLog& audit, const CallerAllowList& callers, bool enforceCaller,
                 std::chrono::system_clock::time_point startedAt);

  std::string handle(const std::string& request, const std::optional<helperkit::PeerInfo>& peer);

  helperkit::SystemStatus currentStatus();

 private:
  helperkit::RPCResponse respond(const helperkit::RPCRequest& request, const helperkit::PeerInfo& peer);

  TunnelManager& tunnels_;
  const AuditLog& audit_;
  const CallerAllowList& callers_;
  bool enforceCaller_;
  std::chrono::system_clock::time_point startedAt_;
};

}  // namespace tessal::helper
