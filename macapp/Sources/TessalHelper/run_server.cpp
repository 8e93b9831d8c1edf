/*
 * Runs the helper's socket server until a stop signal arrives. It first logs the settings to
 * syslog and writes a "start" record to the audit log. Each request line is then handed to one
 * shared RequestHandler. When enforceCaller is set, every caller must first pass the allow list,
 * and refused callers are recorded through DeniedCallerAudit. Returns 1 when serving fails, 0
 * after a normal stop.
 */
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/signals.h"
#include "macapp/Sources/HelperKit/unix_socket_server.h"
#include "macapp/Sources/TessalHelper/caller_allow_list.h"
#include "macapp/Sources/TessalHelper/commands.h"
#include "macapp/Sources/TessalHelper/denied_caller_audit.h"
#include "macapp/Sources/TessalHelper/request_handler.h"

namespace tessal::helper {

int runServer(const HelperSettings& settings) {
  // Taken first, so the reported uptime counts from launch and not from the end of setup.
  const auto startedAt = std::chrono::system_clock::now();
  SignalStop signals;  // first, before any thread exists

  ::openlog("tessal-helper", LOG_PID, LOG_DAEMON);
  ::syslog(LOG_NOTICE, "%s",
           fmt::format("tessal-helper: serving on {} (uid={}, pid={}, mode={:o}, enforceCaller={})",
                       settings.socketPath, ::getuid(), ::getpid(), settings.socketMode, settings.enforceCaller)
               .c_str());

  AuditLog audit(settings.auditPath);
  // ordered_json keeps the record's fields in the order they are set here.
  nlohmann::ordered_json start;
  start["event"] = "start";
  start["pid"] = ::getpid();
  start["uid"] = ::getuid();
  start["enforceCaller"] = settings.enforceCaller;
  audit.record(std::move(start));

  TunnelManager tunnels(defaultTunnelTools());
  CallerAllowList callers(settings.callersPath);
  DeniedCallerAudit denials(audit);
  RequestHandler handler(tunnels, audit, startedAt);
  // Stays default-constructed when enforceCaller is off; the caller check is installed only when
  // it is on.
  helperkit::UnixSocketServer::Admit admit;
  if (settings.enforceCaller) {
    // Captures locals by reference; they outlive the call because server.run returns before
    // runServer does.
    admit = [&callers, &denials](const std::optional<helperkit::PeerInfo>& peer) {
      if (callers.allows(peer)) return true;
      denials.record(peer);
      return false;
    };
  }
  helperkit::UnixSocketServer server(settings.socketPath);
  // Blocks until the signal token asks it to stop or serving fails; the handler may run on several
  // workers at once.
  auto served = server.run(
      settings.socketMode,
      [&handler](const std::string& request, const std::optional<helperkit::PeerInfo>& peer) {
        return handler.handle(request, peer);
      },
      signals.token(), admit);
  if (!served) {
    std::fputs(("helper serve failed: " + served.error().description() + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace tessal::helper
