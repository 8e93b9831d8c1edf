#pragma once
// Client: the agent's live link to the cloud backend. One websocket to the
// backend's device endpoint speaking Engine.IO 4 with Socket.IO packets of
// the default namespace inside; it keeps the link up (sessions with a
// back-off of 1 s doubling to 30 s, never reset), answers pings, hands
// inbound events to handlers registered by name and sends events.
//
//   api::Client client(cfg.server.URL, token, log.component("ws"), clock);
//   client.On("agent:files_request", handler);
//   client.OnConnect([&] { ... });
//   std::jthread link([&](std::stop_token stop) { client.Run(stop); });
//
// Threads: Run's own thread; per session one reader thread that also runs
// every handler, one at a time in arrival order (a handler that blocks holds
// up the link, pongs included); per completed handshake one thread for the
// connect callback; any thread may call the other methods. One lock guards
// the mutable fields and is held during every write to the connection.
//
// Tokens travel only over wss or to this machine (see assertSecureWSTarget):
// a plain ws:// URL to any other host is refused before anything is sent.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/linkstate/link_state.h"
#include "agent/internal/logging/logger.h"
#include "common/clock.h"
#include "common/error.h"

namespace tessal::api {

class WsConnection;

// Receives an inbound event's arguments: every element of the event array
// after its name, each as the raw JSON text the backend sent.
using EventHandler = std::function<void(const std::vector<std::string>& args)>;

struct ClientOptions {
  // A session whose connection stays silent this long ends.
  std::chrono::milliseconds readTimeout{60000};
  std::chrono::milliseconds handshakeTimeout{15000};
  // A write that cannot finish in this time ends the session.
  std::chrono::milliseconds writeTimeout{120000};
  // Inbound messages above this size end the session (they would otherwise
  // be held whole in memory); large enough for the biggest file request.
  size_t maxMessageBytes = 64u << 20;
  // Where the link's state is told (connecting, connected, refused), for
  // the local API; none when null. Must outlive the client.
  linkstate::LinkState* state = nullptr;
};

class Client {
 public:
  // Not connected, no handlers. The clock times the back-off.
  Client(std::string baseUrl, std::string token, logging::Logger log, Clock& clock, ClientOptions options = {});
  // Run must have returned.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return baseUrl_; }

  // Registers the handler of an event, replacing an earlier one. Safe while
  // Run runs.
  void On(std::string event, EventHandler handler);
  // Runs on its own thread after every completed handshake.
  void OnConnect(std::function<void()> callback);
  // Runs on Run's thread, and must not block, when the cloud refuses a dial
  // for the token the link holds and no refresh has answered for that
  // token since its dials began to be refused: a refresh's answer tells
  // whether the cloud itself refuses it (see RefreshAnswered).
  void OnTokenRefused(std::function<void()> callback);

  std::string Token() const;
  // Used from the next session on; the running one goes on.
  void SetToken(std::string token);
  // The answer to a token refresh made with `token`: 401 or 403 refuses
  // it, 2xx (with a new token read from it) accepts it. The link's state
  // takes it only while the link still holds that token.
  void RefreshAnswered(const std::string& token, int httpStatus);
  bool Connected() const;

  // Sends one event; "ws not connected" unless a session has completed its
  // handshake; "marshal event \"x\": ..." when an argument cannot be written
  // as JSON; otherwise the write's error.
  [[nodiscard]] Status Emit(std::string_view event, std::vector<nlohmann::ordered_json> args = {});
  template <class... Args>
    requires(sizeof...(Args) > 0)
  [[nodiscard]] Status Emit(std::string_view event, const Args&... args) {
    return Emit(event, std::vector<nlohmann::ordered_json>{nlohmann::ordered_json(args)...});
  }

  // The session loop; returns once stop is requested and every thread it
  // started (reader, connect callbacks) has ended.
  void Run(std::stop_token stop);

 private:
  class ReaderResult;

  Error session(std::stop_token stop);
  // Tells the link's state of a dial that failed with `token`;
  // declinedStatus is the status the server declined the upgrade with, 0
  // when it gave none.
  void noteFailedDial(const std::string& token, int declinedStatus);
  [[nodiscard]] Result<std::string> readText(WsConnection& conn);
  void handleFrame(std::string_view frame);
  void dispatchEvent(std::string_view payload);
  void disconnect();
  void startConnectCallback(std::function<void()> callback);

  const std::string baseUrl_;
  logging::Logger log_;
  Clock& clock_;
  const ClientOptions options_;
  // The options' state, or one nobody reads.
  linkstate::LinkState ownState_;
  linkstate::LinkState& state_;

  mutable std::mutex mu_;
  std::string token_;
  std::shared_ptr<WsConnection> conn_;
  std::map<std::string, EventHandler, std::less<>> handlers_;
  bool connected_ = false;
  std::function<void()> onConnect_;
  std::function<void()> onTokenRefused_;

  // Only Run's thread touches these.
  struct CallbackTask;
  std::vector<std::unique_ptr<CallbackTask>> callbacks_;
};

}  // namespace tessal::api
