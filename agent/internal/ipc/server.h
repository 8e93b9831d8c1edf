#pragma once
// The agent's local HTTP API on a unix socket ("agent-v2.sock"): one thread
// accepts, one thread serves each connection, and a watcher shuts the server
// down when the Listen stop token is triggered. The socket file is 0660 in a
// 0755 folder; the administrative routes admit only the agent's own user and
// root in the agent's own pid namespace (see peer.h).
//
// Every template container can reach the socket, so the server bounds what
// a flood of clients can take: at most kMaxConnections are served at once
// (the next one gets 503 and is closed), idle connections close after
// kIdleTimeout (connection.h), and running out of file descriptors makes the
// accept loop pause for kAcceptBackoff instead of spinning or ending.
//
// The setters are called before Listen. The destructor shuts down (if Listen
// ran and the stop has not come) and joins every thread it started.

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "agent/internal/audit/writer.h"
#include "agent/internal/ipc/deps.h"
#include "agent/internal/ipc/peer.h"
#include "agent/internal/ipc/reconciler_target.h"
#include "agent/internal/ipc/router.h"
#include "agent/internal/logging/logger.h"
#include "agent/internal/store/store.h"
#include "common/clock.h"
#include "common/error.h"

namespace tessal::ipc {

inline constexpr std::chrono::seconds kShutdownGrace{5};
inline constexpr size_t kMaxConnections = 64;
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

class Connection;

class Server {
 public:
  // `store`, `rec` (may be null) and `clock` must outlive the server.
  Server(std::string socket, store::Store& store, Reconciler* rec, logging::Logger log, Clock& clock);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // May be null; for the routes that reload the proxy.
  void SetIngress(IngressManager* ingress) { deps_.ingress = ingress; }
  // May be null: then nothing is audited.
  void SetAudit(audit::Writer* audit) { deps_.audit = audit; }
  void SetVersion(std::string version) { deps_.version = std::move(version); }
  // The cloud link's state for the status route; it must outlive the server.
  void SetCloudLink(const linkstate::LinkState* state) { deps_.cloudLink = state; }
  void SetUserKeysDir(std::string dir) { deps_.userKeysDir = std::move(dir); }
  // Replaces the host-service listing (the service manager's, by default).
  void SetHostServiceLister(HostServiceLister lister) { deps_.listHostServices = std::move(lister); }
  // Set by the start-up once the cloud link exists; safe at any time.
  void SetOnUserKeysChanged(std::function<UserKeysReload()> callback) {
    callbacks_.SetOnUserKeysChanged(std::move(callback));
  }
  void SetOnSystemSettingChanged(std::function<void(const std::string& key)> callback) {
    callbacks_.SetOnSystemSettingChanged(std::move(callback));
  }
  // How the logs route reads instance logs (which Docker host it addresses).
  void SetLogs(logs::Fetcher fetcher) { deps_.logs = std::move(fetcher); }

  // Creates the socket's folder (0755), replaces a leftover socket (or an
  // empty directory) at the path, listens, sets the mode 0660, starts
  // serving and returns. When `stop` is triggered the server shuts down.
  // Errors: "mkdir socket dir: ...", "listen unix: ...", "chmod socket: ...".
  [[nodiscard]] Status Listen(std::stop_token stop);

  // Stops accepting, closes idle connections, lets requests in progress
  // finish within 5 s (then cancels them), removes the socket file.
  // Idempotent; success when nothing was listening.
  [[nodiscard]] Status Shutdown();

  const std::string& socketPath() const { return socket_; }

 private:
  struct Live {
    std::shared_ptr<Connection> conn;
    std::jthread thread;
    bool done = false;
  };

  void acceptLoop();
  // Serves fd on a thread of its own, or answers 503 when the server is at
  // its cap or the thread cannot be made. False when resources ran out.
  bool startConnection(int fd);
  // The number of connections still being served.
  size_t reapFinished();

  std::string socket_;
  Deps deps_;
  AdminCallbacks callbacks_;
  SelfFacts self_;
  std::optional<Router> router_;

  boost::asio::io_context acceptIoc_;
  std::optional<boost::asio::local::stream_protocol::acceptor> acceptor_;
  std::jthread acceptThread_;
  std::jthread watcher_;

  std::mutex shutdownMu_;  // serialises Shutdown
  bool listening_ = false;
  bool shutDown_ = false;

  std::mutex connsMu_;
  std::condition_variable connsChanged_;
  std::list<Live> conns_;
  bool accepting_ = false;  // guarded by connsMu_
};

}  // namespace tessal::ipc
