/*
 * Turns one request line into one response line and records most outcomes in the audit log. handle
 * decodes the line. respond picks the method and calls the shared TunnelManager with the caller's
 * uid. currentStatus reports the helper's own state. Errors come back inside an RPCResponse rather
 * than as a failure of handle.
 */
#include "macapp/Sources/TessalHelper/request_handler.h"

#include <unistd.h>

#include "macapp/Sources/HelperKit/helper_constants.h"
#include "macapp/Sources/HelperKit/helper_method.h"

namespace tessal::helper {

using helperkit::HelperMethod;
using helperkit::RPCResponse;
using nlohmann::ordered_json;

namespace {

// Builds the common head of an audit record; the overload below adds the method after the uid, and
// ordered_json keeps that field order in the written line.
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

RequestHandler::RequestHandler(TunnelManager& tunnels, const AuditLog& audit,
                               std::chrono::system_clock::time_point startedAt)
    : tunnels_(tunnels), audit_(audit), startedAt_(startedAt) {}

std::string RequestHandler::handle(const std::string& line, const std::optional<helperkit::PeerInfo>& peerInfo) {
  // Without credentials the record says pid -1 and uid 4294967295.
  const helperkit::PeerInfo peer = peerInfo.value_or(helperkit::PeerInfo{});
  auto request = helperkit::decodeRequest(line);
  if (!request) {
    // A malformed line is audited without a method, since none was decoded.
    audit_.record(record("malformed", peer));
    return helperkit::encode(RPCResponse("?", std::string("malformed request")));
  }
  return helperkit::encode(respond(*request, peer));
}

RPCResponse RequestHandler::respond(const helperkit::RPCRequest& request, const helperkit::PeerInfo& peer) {
  auto method = helperkit::helperMethodFromWireName(request.method);
  if (!method) {
    audit_.record(record("unknown_method", request.method, peer));
    return RPCResponse(request.id, "unknown method: " + request.method);
  }
  // Shared by start and stop: writes an "error" record with the message under "err" and returns
  // the same message to the caller.
  auto failed = [&](const Error& error) {
    ordered_json out = record("error", request.method, peer);
    out["err"] = error.message();
    audit_.record(std::move(out));
    return RPCResponse(request.id, error.message());
  };
  switch (*method) {
    case HelperMethod::systemStatus:
      audit_.record(record("ok", request.method, peer));
      return RPCResponse(request.id, currentStatus());
    case HelperMethod::tunnelStart: {
      // A start without a config is refused before TunnelManager is called and leaves no audit
      // record.
      if (!request.tunnel) return RPCResponse(request.id, std::string("tunnelStart: missing config"));
      auto started = tunnels_.start(*request.tunnel, peer.uid);
      if (!started) return failed(started.error());
      ordered_json ok = record("ok", request.method, peer);
      // With no interface the record still carries "iface" as an empty string rather than omitting
      // it.
      ok["iface"] = started->interface.value_or("");
      audit_.record(std::move(ok));
      return RPCResponse(request.id, *started);
    }
    case HelperMethod::tunnelStop: {
      auto stopped = tunnels_.stop(peer.uid);
      if (!stopped) return failed(stopped.error());
      audit_.record(record("ok", request.method, peer));
      return RPCResponse(request.id, helperkit::TunnelStatus{});
    }
    case HelperMethod::tunnelStatus: {
      auto status = tunnels_.status(peer.uid);
      // Status queries are not audited, on success or failure; an error goes back as its message
      // only.
      if (!status) return RPCResponse(request.id, status.error().message());
      return RPCResponse(request.id, *status);
    }
  }
  return RPCResponse(request.id, "unknown method: " + request.method);
}

helperkit::SystemStatus RequestHandler::currentStatus() {
  // Flooring here and the max with zero below keep uptime a whole, non-negative count even if the
  // system clock moves back before startedAt_.
  auto uptime = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - startedAt_);
  helperkit::SystemStatus status;
  status.protocolVersion = helperkit::HelperConstants::protocolVersion;
  status.helperVersion = std::string(kHelperVersion);
  // Uses the real uid, the same one helperSettings uses to choose root mode.
  status.runningAsRoot = ::getuid() == 0;
  status.pid = static_cast<int32_t>(::getpid());
  status.uptimeSeconds = std::max<int64_t>(0, uptime.count());
  status.tunnelUp = tunnels_.processRunning();
  return status;
}

}  // namespace tessal::helper
