#pragma once
// The app's side of the root helper's tunnel requests: one request per
// connection over the helper's unix socket, answered with the tunnel's
// status or an error.
//
// Errors are plain texts, shown as they are: the transport's
// "<op> failed: <system text> (<errno>)", the reply decoder's text, the
// helper's own error (e.g. "caller not authorized"), or
// "unbekannter Helper-Fehler" for a reply with neither tunnel nor error.
//
// A tunnelStart request carries the WireGuard private key: nothing here logs
// a request or a reply.

#include <chrono>
#include <optional>
#include <string>

#include "Core/scheduler.h"
#include "Core/task.h"
#include "common/error.h"
#include "macapp/Sources/HelperKit/helper_method.h"
#include "macapp/Sources/HelperKit/messages.h"

namespace tessal::app {

class HelperClient {
 public:
  static constexpr std::chrono::seconds kTimeout{5};

  // TESSAL_HELPER_SOCKET when set and not empty (tests point the app at a
  // helper of their own), else "/var/run/tessal-helper.sock".
  static std::string defaultSocketPath();

  explicit HelperClient(Scheduler& scheduler, std::string socketPath = defaultSocketPath());

  // From the main thread; the socket exchange runs on a worker thread.
  Task<Result<helperkit::TunnelStatus>> sendTunnel(helperkit::HelperMethod method,
                                                   std::optional<helperkit::TunnelConfig> tunnel);

  // The blocking exchange itself (a worker thread's part of sendTunnel).
  static Result<helperkit::TunnelStatus> exchange(const std::string& socketPath, helperkit::HelperMethod method,
                                                  const std::optional<helperkit::TunnelConfig>& tunnel);

  const std::string& socketPath() const { return socketPath_; }

 private:
  Scheduler& scheduler_;
  std::string socketPath_;
};

}  // namespace tessal::app
