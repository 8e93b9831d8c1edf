#include "macapp/Sources/TessalHelper/request_handler.h"

#include <unistd.h>

#include "macapp/Sources/HelperKit/helper_constants.h"
#include "macapp/Sources/HelperKit/helper_method.h"

namespace tessal::helper {

using helperkit::HelperMethod;
using helperkit::RPCResponse;
using nlohmann::ordered_json;

namespace {

ordered_json record(const char* event, const helperkit::PeerInfo& peer) {
  ordered_json out;
  out["event"] = event;
  out["pid"] = peer.pid;
  out["uid"] = peer.uid;
  return out;
}

ordered_json record(const char* event, const std::string& method, const helperkit::PeerInfo& peer) {
  ordered_json out = record(event, peer);
  out["method"] = method;
  return out;
}

}  // namespace

RequestHandler::RequestHandler(TunnelManager& tunnels, const AuditLog& audit, const CallerAllowList& callers,
                               bool enforceCaller, std::chrono::system_clock::time_point startedAt)
    : tunnels_(tunnels), audit_(audit), callers_(callers), enforceCaller_(enforceCaller), startedAt_(startedAt) {}

std::string RequestHandler::handle(const std::string& line, const std::optional<helperkit::PeerInfo>& peerInfo) {
  // Without credentials the record says pid -1 and uid 4294967295.
  const helperkit::PeerInfo peer = peerInfo.value_or(helperkit::PeerInfo{});
  auto request = helperkit::decodeRequest(line);
  if (!request) {
    audit_.record(record("malformed", peer));
    return helperkit::encode(RPCResponse("?", std::string("malformed request")));
  }
  if (enforceCaller_ && !callers_.allows(peerInfo)) {
    ordered_json denied = record("denied", request->method, peer);
    denied["reason"] = "untrusted caller";
    audit_.record(std::move(denied));
    return helperkit::encode(RPCResponse(request->id, std::string("caller not authorized")));
  }
  return helperkit::encode(respond(*request, peer));
}

RPCResponse RequestHandler::respond(const helperkit::RPCRequest& request, const helperkit::PeerInfo& peer) {
  auto method = helperkit::helperMethodFromWireName(request.method);
  if (!method) {
    audit_.record(record("unknown_method", request.method, peer));
    return RPCResponse(request.id, "unknown method: " + request.method);
  }
  switch (*method) {
    case HelperMethod::systemStatus:
      audit_.record(record("ok", request.method, peer));
      return RPCResponse(request.id, currentStatus());
    case HelperMethod::tunnelStart: {
      if (!request.tunnel) return RPCResponse(request.id, std::string("tunnelStart: missing config"));
      auto started = tunnels_.start(*request.tunnel);
      if (!started) {
        ordered_json failed = record("error", request.method, peer);
        failed["err"] = started.error().message();
        audit_.record(std::move(failed));
        return RPCResponse(request.id, started.error().message());
      }
      ordered_json ok = record("ok", request.method, peer);
      ok["iface"] = started->interface.value_or("");
      audit_.record(std::move(ok));
      return RPCResponse(request.id, *started);
    }
    case HelperMethod::tunnelStop:
      audit_.record(record("ok", request.method, peer));
      tunnels_.stop();
      return RPCResponse(request.id, helperkit::TunnelStatus{});
    case HelperMethod::tunnelStatus:
      return RPCResponse(request.id, tunnels_.status());
  }
  return RPCResponse(request.id, "unknown method: " + request.method);
}

helperkit::SystemStatus RequestHandler::currentStatus() {
  auto uptime = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - startedAt_);
  helperkit::SystemStatus status;
  status.protocolVersion = helperkit::HelperConstants::protocolVersion;
  status.helperVersion = std::string(kHelperVersion);
  status.runningAsRoot = ::getuid() == 0;
  status.pid = static_cast<int32_t>(::getpid());
  status.uptimeSeconds = std::max<int64_t>(0, uptime.count());
  status.tunnelUp = tunnels_.processRunning();
  return status;
}

}  // namespace tessal::helper
